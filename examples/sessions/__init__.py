"""Web apps that keep their sessions in ravezavod tokens, one per framework."""
