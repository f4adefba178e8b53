# Shared by the shell test tiers: `check "what" command...` runs the command
# and prints "ok   - what" or "FAIL - what", counting both in $passed and
# $failed for the tier's summary line.
passed=0
failed=0
check() {
  local what="$1"; shift
  if "$@"; then echo "ok   - $what"; passed=$((passed + 1)); else echo "FAIL - $what"; failed=$((failed + 1)); fi
}
