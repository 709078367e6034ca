#!/bin/sh
# Runs a test program in PID and mount namespaces of its own, where it sees only the processes it
# starts, so that ending "KelvNobrixAgent" by name never touches another test's or a user's agent;
# everything left running ends with the namespace. Bash as the namespace's first process reaps the
# programs the tests start detached. As root the namespaces are required (a failure to make them fails
# the test with unshare's reason); another user cannot make them, and the program runs as is.
if [ "$(id -u)" = 0 ]; then
  if ! problem=$(unshare --pid --fork --mount-proc --kill-child true 2>&1); then
    echo "isolated.sh: no private PID and mount namespaces for $1: ${problem:-unshare failed}" >&2
    exit 1
  fi
  exec unshare --pid --fork --mount-proc --kill-child bash -c '"$@" & wait $!' isolated "$@"
fi
exec "$@"
