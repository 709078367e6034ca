#!/bin/sh
# install_layout.sh BUILD FOLDER POLKIT_DIR INSTALL_PATH PROGRAM...
# Installs the build into a temporary prefix and checks that each program is an executable file in
# <prefix>/FOLDER (a module, NAME.so, a file there that is not executable), that the state folder "nss" exists, and that pkexec's action file names each tool
# at INSTALL_PATH and keeps the display (allow_gui).
set -eu
build=$1 folder=$2 polkitDir=$3 installPath=$4
shift 4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --component programs --prefix "$tmp/prefix" >/dev/null
status=0
for program in "$@"; do
  file=$tmp/prefix/$folder/$program
  case $program in
    *.so) [ -f "$file" ] && [ ! -x "$file" ] ;;
    *) [ -f "$file" ] && [ -x "$file" ] ;;
  esac || { echo "not installed: $folder/$program"; status=1; }
done
[ -d "$tmp/prefix/$folder/nss" ] || { echo "no state folder $folder/nss"; status=1; }

DESTDIR="$tmp/dest" cmake --install "$build" --component polkit >/dev/null
policy="$tmp/dest$polkitDir/org.nobrix.kelv.tools.policy"
python3 - "$policy" "$installPath" <<'PY' || status=1
import sys, xml.etree.ElementTree as tree
policy, install_path = sys.argv[1], sys.argv[2]
actions = tree.parse(policy).getroot().findall("action")
paths = {}
for action in actions:
    notes = {a.get("key"): a.text for a in action.findall("annotate")}
    assert notes.get("org.freedesktop.policykit.exec.allow_gui") == "true", action.get("id")
    paths[notes["org.freedesktop.policykit.exec.path"]] = action.get("id")
expected = {f"{install_path}/{tool}" for tool in ("KelvServiceRestart", "KelvMonitorRestart", "KelvTerminateService")}
if set(paths) != expected:
    sys.exit(f"pkexec actions name {sorted(paths)}, expected {sorted(expected)}")
PY
[ $status -eq 0 ] && echo "installation layout as expected"
exit $status
