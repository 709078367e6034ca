#!/bin/sh
# Runs a test program in PID and mount namespaces of its own, where it sees only the processes it
# starts, so that ending "KelvNobrixAgent" by name never touches another test's or a user's agent;
# everything left running ends with the namespace. Bash as the namespace's first process reaps the
# programs the tests start detached. Without the rights to make namespaces the program runs as is.
if [ "$(id -u)" = 0 ] && unshare --pid --fork --mount-proc --kill-child true 2>/dev/null; then
  exec unshare --pid --fork --mount-proc --kill-child bash -c '"$@" & wait $!' isolated "$@"
fi
exec "$@"
