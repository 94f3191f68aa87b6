#!/usr/bin/env bash
# make install-built into scratch DESTDIRs: the default PREFIX puts an executable qel_encoder in
# usr/local/bin, stripped, and the root wrapper in usr/local/libexec/qel_encoder; PREFIX moves both.
# The installed binary must run on its own: a bad setting ends it with status 1 and its log line,
# before any browser starts. Usage: install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

make -s -C "$source_dir" --no-print-directory install-built BUILD="$build_dir" \
  DESTDIR="$scratch/default" > "$scratch/default.log"
bin=$scratch/default/usr/local/bin/qel_encoder
wrapper=$scratch/default/usr/local/libexec/qel_encoder/orvane-no-sandbox
[ -f "$bin" ] && [ -x "$bin" ] || fail "no executable $bin"
[ -f "$wrapper" ] && [ -x "$wrapper" ] || fail "no executable $wrapper"
cmp -s "$wrapper" "$source_dir/scripts/orvane-no-sandbox" || fail "$wrapper differs from the script"
# Nothing outside DESTDIR: every installed file is under the scratch dir.
installed=$(cd "$scratch/default" && find . -type f | sort)
[ "$installed" = $'./usr/local/bin/qel_encoder\n./usr/local/libexec/qel_encoder/orvane-no-sandbox' ] ||
  fail "unexpected files installed: $installed"

# The installed binary is stripped; the build tree's keeps its symbols for debugging.
readelf -S "$bin" | grep -q '\.debug_info' && fail "$bin is not stripped"
readelf -S "$bin" | grep -q '\.symtab' && fail "$bin keeps its symbol table"
readelf -S "$build_dir/encoder/qel_encoder" | grep -q '\.debug_info' ||
  fail "the build tree's qel_encoder has lost its debug information"
help=$("$bin" --help) || fail "installed qel_encoder --help: status $?"
[[ "$help" == 'usage: qel_encoder'* ]] || fail "installed qel_encoder --help printed: $help"

status=0
err=$(cd "$scratch" && TMPDIR="$scratch" QEL_FRAME_RATE=fast "$bin" < /dev/null 2>&1 > /dev/null) ||
  status=$?
[ "$status" = 1 ] || fail "installed qel_encoder with a bad setting: status $status, want 1: $err"
[[ "$err" == *'QEL_FRAME_RATE="fast"'* ]] || fail "installed qel_encoder did not name the setting: $err"
[ ! -e "$scratch/qel_encoder_orvane_profile" ] || fail "installed qel_encoder started a browser"

# As root with a browser that refuses to run, the hint names the installed wrapper, which a user
# of the install has, not the source tree's script.
if [ "$(id -u)" = 0 ]; then
  status=0
  err=$(cd "$scratch" && TMPDIR="$scratch" ORVANE_PATH=/bin/false QEL_VERBOSE=1 "$bin" < /dev/null \
    2>&1 > /dev/null) || status=$?
  [ "$status" = 1 ] || fail "installed qel_encoder with a refusing browser: status $status: $err"
  [[ "$err" == *"such as $wrapper"* ]] || fail "the root hint does not name $wrapper: $err"
fi

make -s -C "$source_dir" --no-print-directory install-built BUILD="$build_dir" \
  DESTDIR="$scratch/usr-prefix" PREFIX=/usr > "$scratch/usr-prefix.log"
[ -x "$scratch/usr-prefix/usr/bin/qel_encoder" ] || fail "PREFIX=/usr: no usr/bin/qel_encoder"
[ -x "$scratch/usr-prefix/usr/libexec/qel_encoder/orvane-no-sandbox" ] ||
  fail "PREFIX=/usr: no usr/libexec/qel_encoder/orvane-no-sandbox"
echo "install_test: ok"
