// Command ravezavod-read opens one ravezavod token, written from the token
// format page (docs/format.md) alone.
//
//	ravezavod-read --backend aes-256-gcm|xchacha20-poly1305 --key-env NAME [--purpose P] < token
//
// The key is the decimal text of the environment variable NAME, read as the
// module reads key_env; the purpose is "session" unless --purpose is given
// (--purpose "" too); "now" is the real-time clock.
//
// Standard input: exactly one trailing "\n" (echo's) is removed and nothing
// else, unlike the ravezavod command, which strips spaces, tabs, "\r" and
// "\n" from both ends: any other whitespace stays in the text and is refused
// as the module refuses it, so every text the module can be given reaches
// this reader byte for byte. Only the first 32,770 bytes are read, one over
// the 32,768-byte token limit and the newline: an input that reaches that
// length is "invalid token" whatever follows, so the rest is left unread and
// endless input ends too.
//
// Exit status, the same rule as the ravezavod command's: 0 with the
// plaintext bytes on standard output; 1 for a refused token, with the
// module's message and a newline on standard error; 2 for bad usage (a
// missing, repeated or unknown option, a stray argument) and for a key
// variable that is unset, holds no key or has a name no variable can have
// (one with "="), which writes the module's message "the value of key_env
// is invalid": the key is configuration, and 1 means the token. A failed
// read or write exits 2 too.
package main

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/sha256"
	"encoding/base64"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"math"
	"math/big"
	"os"
	"strings"
	"time"
	"unicode/utf8"

	"golang.org/x/crypto/chacha20poly1305"
)

const (
	maxTokenBytes = 32768
	alphabet      = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="
)

var (
	errInvalid  = errors.New("invalid token")
	errBase64   = errors.New("base64 is invalid")
	errModified = errors.New("the data has been modified")
	errPurpose  = errors.New("token was not minted for the expected purpose")
	errExpired  = errors.New("token has expired")
	errUTF8     = errors.New("decrypted data was not valid UTF-8")
)

type backend struct {
	label    string // hashed after the key to derive the AEAD key
	nonceLen int
	newAEAD  func(key []byte) (cipher.AEAD, error)
}

var backends = map[string]backend{
	"aes-256-gcm": {"aes256gcm", 12, func(key []byte) (cipher.AEAD, error) {
		block, _ := aes.NewCipher(key) // any 32-byte key is accepted
		return cipher.NewGCM(block)
	}},
	"xchacha20-poly1305": {"xchacha20poly1305", chacha20poly1305.NonceSizeX, chacha20poly1305.NewX},
}

// parseKey accepts an optional single "+" and one or more ASCII digits,
// nothing else, up to 2^128-1, and returns the key as 16 bytes big-endian.
func parseKey(text string) ([]byte, bool) {
	digits := strings.TrimPrefix(text, "+")
	if digits == "" || strings.TrimLeft(digits, "0123456789") != "" {
		return nil, false
	}
	n, _ := new(big.Int).SetString(digits, 10)
	if n.BitLen() > 128 {
		return nil, false
	}
	return n.FillBytes(make([]byte, 16)), true
}

// decode is strict padded base64url. Go's decoder, even Strict(), skips
// "\r" and "\n" anywhere, so every byte is checked against the alphabet
// first; Strict() refuses set unused bits, the padded encoding refuses
// missing padding and "=" anywhere but at the end of the last group.
func decode(segment string) ([]byte, error) {
	outside := func(c rune) bool { return !strings.ContainsRune(alphabet, c) }
	data, err := base64.URLEncoding.Strict().DecodeString(segment)
	if err != nil || strings.IndexFunc(segment, outside) >= 0 {
		return nil, errBase64
	}
	return data, nil
}

// open runs the checks of the format page's "Opening" in their order.
func open(text []byte, b backend, aead cipher.AEAD, purpose string, now uint64) ([]byte, error) {
	if len(text) > maxTokenBytes {
		return nil, errInvalid
	}
	parts := strings.SplitN(string(text), ".", 3)
	if len(parts) < 3 {
		return nil, errInvalid
	}
	var seg [3][]byte
	for i, part := range parts {
		var err error
		if seg[i], err = decode(part); err != nil {
			return nil, err
		}
	}
	nonce, context, sealed := seg[0], seg[1], seg[2]
	if len(nonce) != b.nonceLen {
		return nil, errInvalid
	}
	plaintext, err := aead.Open(nil, nonce, sealed, context) // under 16 bytes fails too
	if err != nil {
		return nil, errModified
	}
	// 01 || expires_at (u64 BE) || P || P bytes of UTF-8, nothing after.
	if len(context) < 10 || context[0] != 0x01 || len(context) != 10+int(context[9]) ||
		!utf8.Valid(context[10:]) {
		return nil, errInvalid
	}
	if string(context[10:]) != purpose {
		return nil, errPurpose
	}
	if expires := binary.BigEndian.Uint64(context[1:9]); expires != 0 && now >= expires {
		return nil, errExpired
	}
	if !utf8.Valid(plaintext) {
		return nil, errUTF8
	}
	return plaintext, nil
}

// option is a string option that may be given once.
type option struct {
	value string
	set   bool
}

func (o *option) String() string { return o.value }
func (o *option) Set(s string) error {
	if o.set {
		return errors.New("given more than once")
	}
	o.value, o.set = s, true
	return nil
}

func die(status int, message ...any) {
	fmt.Fprintln(os.Stderr, message...)
	os.Exit(status)
}

func usage(problem string) {
	die(2, "ravezavod-read: "+problem+"\nusage: ravezavod-read --backend aes-256-gcm|xchacha20-poly1305 --key-env NAME [--purpose P] < token")
}

func main() {
	var backendName, keyEnv, purpose option
	purpose.value = "session"
	flags := flag.NewFlagSet("ravezavod-read", flag.ContinueOnError)
	flags.SetOutput(io.Discard)
	flags.Var(&backendName, "backend", "")
	flags.Var(&keyEnv, "key-env", "")
	flags.Var(&purpose, "purpose", "")
	if err := flags.Parse(os.Args[1:]); err != nil {
		usage(err.Error())
	}
	b, known := backends[backendName.value]
	switch {
	case flags.NArg() > 0:
		usage("unexpected argument " + flags.Arg(0))
	case !backendName.set || !keyEnv.set:
		usage("--backend and --key-env are required")
	case !known:
		usage("unknown backend " + backendName.value)
	}
	value, found := os.LookupEnv(keyEnv.value)
	key, ok := parseKey(value)
	if !found || !ok {
		die(2, "the value of key_env is invalid")
	}
	derived := sha256.Sum256(append(key, b.label...))
	aead, _ := b.newAEAD(derived[:]) // any 32-byte key is accepted

	// One byte over the limit and a newline settle the answer: a text that
	// long is refused by its size alone, so nothing after it is read.
	text, err := io.ReadAll(io.LimitReader(os.Stdin, maxTokenBytes+2))
	if err != nil {
		die(2, "ravezavod-read: reading standard input:", err)
	}
	if n := len(text); n > 0 && text[n-1] == '\n' {
		text = text[:n-1]
	}
	now := uint64(math.MaxUint64) // a clock before 1970: every expiry has passed
	if t := time.Now().Unix(); t >= 0 {
		now = uint64(t)
	}
	plaintext, err := open(text, b, aead, purpose.value, now)
	if err != nil {
		die(1, err)
	}
	if _, err := os.Stdout.Write(plaintext); err != nil {
		die(2, "ravezavod-read: writing standard output:", err)
	}
}
