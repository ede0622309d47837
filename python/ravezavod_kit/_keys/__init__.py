"""Keys: key files, key sets, key directories, the ring that holds them,
and the `ravezavod keys` command. Not public: the names a program uses are
in ravezavod_kit and ravezavod_kit.keydir."""
