#!/usr/bin/env bash
# End-to-end checks of korvane-recover: reading a password back from an escrow
# text or a whole request, exit codes and messages for bad input and bad
# usage, and making a key pair without ever overwriting one.
#
# The fixtures are a TEST key pair (it protects nothing) and an escrow text
# made with it together with its password.
set -u
recover="$1"
fixtures="$(cd "$(dirname "$0")/../app/escrow/fixtures" && pwd)"
key="$fixtures/test-private-key.pem"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect STATUS COMMAND...: runs the command and checks its exit status.
expect() {
  local want="$1"; shift
  "$@" >"$dir/out" 2>"$dir/err"
  local got=$?
  [ "$got" -eq "$want" ] || fail "'$*' exited $got, expected $want: $(cat "$dir/err")"
}

# The password followed by one line break, byte for byte.
cp "$fixtures/escrow-password.bin" "$dir/want"
printf '\n' >>"$dir/want"
escrow="$(tr -d '\r\n' <"$fixtures/escrow-text.txt")"

# request LINEBREAK: the request text the program writes, with that line break.
request() {
  printf 'Please recover lost or forgotten password to my personal Korvane Folder.%b' "$1"
  printf 'Folder password cipher text is %b%s%b%b' "$1" "$escrow" "$1" "$1"
  printf 'I have read and agree to the terms.%b' "$1"
}

# ---------------------------------------------------------------- recovering
expect 0 "$recover" --private-key "$key" "$fixtures/escrow-text.txt"
cmp -s "$dir/out" "$dir/want" || fail "bare escrow file: wrong password on stdout"
expect 0 "$recover" --private-key="$key" - <"$fixtures/escrow-text.txt"
cmp -s "$dir/out" "$dir/want" || fail "escrow on stdin: wrong password on stdout"
for lineBreak in '\n' '\r\n' '\r'; do
  request "$lineBreak" >"$dir/request.txt"
  expect 0 "$recover" --private-key "$key" "$dir/request.txt"
  cmp -s "$dir/out" "$dir/want" || fail "request with '$lineBreak': wrong password on stdout"
done
request '\r\n' | "$recover" --private-key "$key" >"$dir/out" 2>"$dir/err" ||
  fail "request on stdin failed: $(cat "$dir/err")"
cmp -s "$dir/out" "$dir/want" || fail "request on stdin: wrong password on stdout"

# ---------------------------------------------------------------- failures
# failing NAME INPUT-FILE [KEY]: exit 1, a message, nothing on stdout.
failing() {
  expect 1 "$recover" --private-key "${3:-$key}" "$2"
  [ -s "$dir/err" ] || fail "$1: no message on stderr"
  [ -s "$dir/out" ] && fail "$1: something on stdout: $(cat "$dir/out")"
}
printf '%s\n' "${escrow:0:100}B${escrow:101}" >"$dir/damaged.txt"
[ "$(cat "$dir/damaged.txt")" != "$escrow" ] || printf '%s\n' "${escrow:0:100}C${escrow:101}" >"$dir/damaged.txt"
failing "damaged text" "$dir/damaged.txt"
printf '%s\n' "${escrow:0:172}" >"$dir/cut.txt"
failing "cut text" "$dir/cut.txt"
: >"$dir/empty.txt"
failing "empty input" "$dir/empty.txt"
failing "missing input" "$dir/missing.txt"
failing "folder as input" "$dir"
failing "missing key" "$fixtures/escrow-text.txt" "$dir/missing.pem"
failing "public key given" "$fixtures/escrow-text.txt" "$fixtures/test-public-key.pem"
grep -q "private key" "$dir/err" || fail "public key given: message does not name the key"

# ---------------------------------------------------------------- key pairs
expect 0 "$recover" --generate-key "$dir/keys"
pub="$dir/keys/recovery-key.pem"
priv="$dir/keys/recovery-private-key.pem"
[ "$(stat -c %a "$pub" 2>/dev/null)" = 644 ] || fail "public key is not mode 644"
[ "$(stat -c %a "$priv" 2>/dev/null)" = 600 ] || fail "private key is not mode 600"
grep -q -- "-----BEGIN PUBLIC KEY-----" "$pub" || fail "public key is not a PEM public key"
grep -q -- "-----BEGIN PRIVATE KEY-----" "$priv" || fail "private key is not a PEM private key"
grep -q "/etc/korvane/recovery-key.pem" "$dir/out" || fail "no installation hint: $(cat "$dir/out")"
grep -q "$pub" "$dir/out" || fail "public key location not shown"
failing "another pair's private key" "$fixtures/escrow-text.txt" "$priv"

sums="$(cat "$pub" "$priv" | md5sum)"
expect 1 "$recover" --generate-key "$dir/keys"
grep -q "exists" "$dir/err" || fail "existing key pair: wrong message $(cat "$dir/err")"
[ "$(cat "$pub" "$priv" | md5sum)" = "$sums" ] || fail "an existing key pair was changed"
pubsum="$(md5sum <"$pub")"
rm "$priv"
expect 1 "$recover" --generate-key "$dir/keys"
[ -e "$priv" ] && fail "a refused generation left a private key behind"
[ "$(md5sum <"$pub")" = "$pubsum" ] || fail "an existing public key was changed"
rm "$pub"
ln -s "$dir/elsewhere" "$priv"
expect 1 "$recover" --generate-key "$dir/keys"
[ -e "$dir/elsewhere" ] && fail "generation wrote through a symbolic link"
[ -e "$pub" ] && fail "a refused generation left a public key behind"

(umask 077 && "$recover" --generate-key "$dir/masked" >/dev/null 2>&1) || fail "generation under umask 077 failed"
[ "$(stat -c %a "$dir/masked/recovery-key.pem" 2>/dev/null)" = 644 ] ||
  fail "the umask changed the public key's mode"
: >"$dir/plainfile"
expect 1 "$recover" --generate-key "$dir/plainfile"

# ---------------------------------------------------------------- usage
expect 2 "$recover"
expect 2 "$recover" "$fixtures/escrow-text.txt"
expect 2 "$recover" --private-key
expect 2 "$recover" --private-key "$key" --private-key "$key"
expect 2 "$recover" --private-key "$key" "$fixtures/escrow-text.txt" "$fixtures/escrow-text.txt"
expect 2 "$recover" --private-key "$key" --frobnicate
expect 2 "$recover" --generate-key
expect 2 "$recover" --generate-key "$dir/k2" --private-key "$key"
expect 2 "$recover" --generate-key "$dir/k2" "$fixtures/escrow-text.txt"
[ -e "$dir/k2" ] && fail "bad usage still made a key pair"
grep -q "Usage" "$dir/err" || fail "bad usage shows no usage text"
expect 0 "$recover" --help
grep -q "Usage" "$dir/out" || fail "--help shows no usage"
expect 0 "$recover" --version
grep -Eq '^korvane-recover [0-9]+\.[0-9]+\.[0-9]+' "$dir/out" || fail "--version: $(cat "$dir/out")"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all korvane-recover checks passed"
