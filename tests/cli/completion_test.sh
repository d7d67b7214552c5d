#!/usr/bin/env bash
# The bash completion of tessadon, sourced and driven as bash drives it
# (COMP_WORDS, COMP_CWORD), against the tool just built.
#
#   completion_test.sh COMPLETION_FILE TESSADON
set -uo pipefail
source "$1"
tool=$2
files=$(mktemp -d) || exit 1
trap 'rm -rf "$files"' EXIT
touch "$files/logo.bmp" "$files/logo.txt"

failures=0
# expect "WORDS BEFORE THE CURSOR|CURRENT WORD" "EXPECTED WORDS (any order)"
expect() {
  local before=${1%|*} cur=${1##*|}
  local -a words
  read -ra words <<<"$before"
  COMP_WORDS=("$tool" "${words[@]}" "$cur")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _tessadon
  local got want
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
  want=$(printf '%s\n' $2 | sort | xargs)
  if [[ $got != "$want" ]]; then
    echo "FAIL: tessadon $before '$cur': got [$got], want [$want]"
    ((failures++))
  fi
}

# Commands, by prefix; the hidden listing command is not one of them.
expect "|set_d" "set_device_network set_device_attr"
expect "|__" ""
expect "--target 127.0.0.1:1 --json|get_device_n" "get_device_network"
# Method names after call.
expect "call|get_dev" "get_device_attr get_device_info get_device_network"
expect "call|post" "post_plate_info"
# Enumeration values: each option its own enumeration, by prefix, after a
# space or an "=" (which bash makes a word of its own).
expect "get_device_attr --type|ISP_E" "ISP_Exposure_Attr ISP_Expose_Attr"
expect "get_device_attr --type|LPR" "LPR_BASIC_PREF"
expect "get_app_pref --type|LPR" ""
expect "get_app_pref --type|KRTA_B" "KRTA_BASIC_PREF"
expect "get_device_attr --type =|VI" "VI_Dev_Attr"
expect "set_osd_logo --position|RIGHT" "RIGHT_TOP RIGHT_BOTTOM"
expect "rotate_video|ROTATION_1" "ROTATION_180"
expect "--log-level|" "off error warn info debug"
# Options: the command's own and the global ones.
expect "get_device_attr|--ty" "--type"
expect "set_device_network|--ho" "--hostname"
expect "login|--pass" "--password-file"
expect "|--js" "--json"
# A value that is a file name, and the argument after an option's value.
expect "set_osd_logo --position LEFT_TOP|$files/logo.b" "$files/logo.bmp"
expect "--ca|$files/logo.t" "$files/logo.txt"
expect "--user admin call|reboot" "reboot_device"
# A flag takes no value: the word after it is the command.
expect "--tls|get_device_inf" "get_device_info"
# A command of commands offers those and its options; each nested command
# its own options and the global ones it takes, never the connection or
# fleet options of a command that talks to no device.
expect "reports|" "export stats prune serve serve-password --store --plate --since --until --camera \
  --min-confidence --limit --help -h --json --log-level --version"
expect "reports|--" "--store --plate --since --until --camera --min-confidence --limit \
  --help --json --log-level --version"
expect "reports|pr" "prune"
expect "reports prune|--re" "--retain-days"
expect "reports prune --retain-days 3|--st" "--store"
expect "reports|--ta" ""
expect "listen|--tl" "--tls-cert --tls-key"
expect "describe|--ta" "--target"
expect "get_device_info|--ta" "--target --target-timeout --targets"
# Store kinds.
expect "listen --store|" "jsonl sqlite: postgresql://"
expect "reports --store|" "sqlite: postgresql://"
# An option the tool does not know is passed over.
expect "get_device_info --no-such|--js" "--json"

if "$tool" --help | grep -q __complete; then
  echo "FAIL: --help lists the hidden __complete"
  ((failures++))
fi
if ((failures > 0)); then
  echo "$failures completion cases failed"
  exit 1
fi
echo "all completion cases passed"
