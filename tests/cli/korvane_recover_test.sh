#!/usr/bin/env bash
# End-to-end checks of korvane-recover: reading a password back from an escrow
# text or a whole request, of either kind, exit codes and messages for bad
# input and bad usage, and making key pairs without ever overwriting one.
#
# The fixtures are TEST key pairs (they protect nothing): a classic one with
# an escrow text made with it and its password, and a hardened one. Hardened
# escrow texts are made here by the openssl command alone, which also shows
# that the format is plain OAEP that any standard tool writes.
set -u
recover="$1"
fixtures="$(cd "$(dirname "$0")/../korvane/escrow/fixtures" && pwd)"
key="$fixtures/test-private-key.pem"
hardenedKey="$fixtures/hardened-test-private-key.pem"
hardenedPublic="$fixtures/hardened-test-public-key.pem"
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

# request LINEBREAK [ESCROW]: the request text the program writes, with that
# line break, for the classic fixture's escrow text or the one given.
request() {
  printf 'Please recover lost or forgotten password to my personal Korvane Folder.%b' "$1"
  printf 'Folder password cipher text is %b%s%b%b' "$1" "${2:-$escrow}" "$1" "$1"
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

# ---------------------------------------------------------------- hardened
# oaep_escrow PUBLIC-KEY PASSWORD-FILE: the hardened escrow text of the
# password: 318-byte pieces (one empty piece for an empty password), each
# enciphered with OAEP, SHA-256 for the hash and the mask, then all of the
# cipher blocks in one Base64 line.
oaep_escrow() {
  local size offset=0
  size="$(stat -c %s "$2")"
  : >"$dir/cipher.bin"
  while [ "$offset" -lt "$size" ] || [ "$offset" -eq 0 ]; do
    tail -c +$((offset + 1)) "$2" | head -c 318 >"$dir/piece.bin"
    openssl pkeyutl -encrypt -pubin -inkey "$1" -pkeyopt rsa_padding_mode:oaep \
      -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 \
      -in "$dir/piece.bin" >>"$dir/cipher.bin" || return 1
    offset=$((offset + 318))
  done
  base64 -w0 "$dir/cipher.bin"
}

printf 'P\303\244ssw\303\266rd \345\257\206' >"$dir/short-password.bin"  # UTF-8
seq 1 200 | tr -d '\n' | head -c 400 >"$dir/long-password.bin"  # two blocks
for name in short long; do
  oaep_escrow "$hardenedPublic" "$dir/$name-password.bin" >"$dir/$name-escrow.txt" ||
    fail "openssl cannot make a hardened escrow text"
  cp "$dir/$name-password.bin" "$dir/want-$name"
  printf '\n' >>"$dir/want-$name"
done
[ "$(wc -c <"$dir/short-escrow.txt")" -eq 512 ] || fail "one OAEP block is not 512 characters"
[ "$(wc -c <"$dir/long-escrow.txt")" -eq 1024 ] || fail "two OAEP blocks are not 1024 characters"
expect 0 "$recover" --private-key "$hardenedKey" "$dir/short-escrow.txt"
cmp -s "$dir/out" "$dir/want-short" || fail "hardened escrow file: wrong password on stdout"
request '\r\n' "$(cat "$dir/long-escrow.txt")" >"$dir/hardened-request.txt"
expect 0 "$recover" --private-key "$hardenedKey" "$dir/hardened-request.txt"
cmp -s "$dir/out" "$dir/want-long" || fail "hardened request: wrong password on stdout"
expect 0 "$recover" --private-key "$hardenedKey" <"$dir/hardened-request.txt"
cmp -s "$dir/out" "$dir/want-long" || fail "hardened request on stdin: wrong password on stdout"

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
failing "hardened text, classic key" "$dir/short-escrow.txt" "$key"
failing "classic text, hardened key" "$fixtures/escrow-text.txt" "$hardenedKey"
grep -q "whole number" "$dir/err" || fail "classic text, hardened key: $(cat "$dir/err")"
printf '%s\n' "$(head -c 1020 "$dir/long-escrow.txt")" >"$dir/hardened-cut.txt"
failing "cut hardened text" "$dir/hardened-cut.txt" "$hardenedKey"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$dir/rsa2048.pem" 2>/dev/null
failing "a 2048-bit key" "$fixtures/escrow-text.txt" "$dir/rsa2048.pem"
grep -q "1024.*3072" "$dir/err" || fail "a 2048-bit key: message names no usable size: $(cat "$dir/err")"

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

# A hardened pair beside the classic one, which it leaves alone.
rm -rf "$dir/keys"
expect 0 "$recover" --generate-key "$dir/keys"
sums="$(cat "$pub" "$priv" | md5sum)"
expect 0 "$recover" --generate-key "$dir/keys" --hardened
hpub="$dir/keys/hardened-recovery-key.pem"
hpriv="$dir/keys/hardened-recovery-private-key.pem"
[ "$(stat -c %a "$hpub" 2>/dev/null)" = 644 ] || fail "hardened public key is not mode 644"
[ "$(stat -c %a "$hpriv" 2>/dev/null)" = 600 ] || fail "hardened private key is not mode 600"
openssl pkey -pubin -in "$hpub" -noout -text 2>/dev/null | grep -q "(3072 bit)" ||
  fail "hardened public key is not a 3072-bit key"
grep -q -- "-----BEGIN PRIVATE KEY-----" "$hpriv" || fail "hardened private key is not PEM"
grep -q "/etc/korvane/hardened-recovery-key.pem" "$dir/out" ||
  fail "no hardened installation hint: $(cat "$dir/out")"
[ "$(cat "$pub" "$priv" | md5sum)" = "$sums" ] || fail "the hardened pair changed the classic one"
oaep_escrow "$hpub" "$dir/short-password.bin" >"$dir/generated-escrow.txt" ||
  fail "openssl cannot use the generated hardened key"
expect 0 "$recover" --private-key "$hpriv" "$dir/generated-escrow.txt"
cmp -s "$dir/out" "$dir/want-short" || fail "generated hardened pair: wrong password on stdout"
hsums="$(cat "$hpub" "$hpriv" | md5sum)"
expect 1 "$recover" --hardened --generate-key "$dir/keys"
grep -q "exists" "$dir/err" || fail "existing hardened pair: wrong message $(cat "$dir/err")"
[ "$(cat "$hpub" "$hpriv" | md5sum)" = "$hsums" ] || fail "an existing hardened pair was changed"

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
expect 2 "$recover" --generate-key "$dir/k2" --hardened --hardened
expect 2 "$recover" --private-key "$hardenedKey" --hardened "$dir/short-escrow.txt"
[ -e "$dir/k2" ] && fail "bad usage still made a key pair"
grep -q "Usage" "$dir/err" || fail "bad usage shows no usage text"
expect 0 "$recover" --help
grep -q "Usage" "$dir/out" || fail "--help shows no usage"
grep -q -- "--hardened" "$dir/out" || fail "--help does not show --hardened"
expect 0 "$recover" --version
grep -Eq '^korvane-recover [0-9]+\.[0-9]+\.[0-9]+' "$dir/out" || fail "--version: $(cat "$dir/out")"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all korvane-recover checks passed"
