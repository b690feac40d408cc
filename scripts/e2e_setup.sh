#!/usr/bin/env bash
# Prepares this machine for the end-to-end tests and the demo: the administrative user the
# configuration names as the Qorvane user id, two unprivileged job owners, and a working munged.
# Each user is created only when absent, locked (no password) with /bin/sh as shell. Safe to
# run again. Must run as root.
set -euo pipefail

QV_ADMIN_USER=${QV_ADMIN_USER:-qorva}
QV_TEST_USERS=${QV_TEST_USERS:-"qvtest qvtest2"}

if [ "$(id -u)" -ne 0 ]; then
  echo "e2e_setup: must run as root" >&2
  exit 1
fi

for u in "$QV_ADMIN_USER" $QV_TEST_USERS; do
  if ! getent passwd "$u" >/dev/null; then
    echo "e2e_setup: creating user $u"
    useradd --create-home --shell /bin/sh --user-group "$u"
  fi
  # Locked whether we made it or found it: no one logs in with a password as a test user.
  usermod --lock "$u" >/dev/null
done

# munged: a credential must round-trip, not only be made.
if ! munge -n </dev/null 2>/dev/null | unmunge >/dev/null 2>&1; then
  echo "e2e_setup: starting munged"
  mkdir -p /run/munge /var/log/munge /var/lib/munge
  chown munge:munge /run/munge /var/log/munge /var/lib/munge
  chmod 0755 /run/munge
  runuser -u munge -- /usr/sbin/munged
  for _ in $(seq 1 100); do
    munge -n </dev/null 2>/dev/null | unmunge >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ! munge -n </dev/null | unmunge >/dev/null; then
    echo "e2e_setup: munged does not answer" >&2
    exit 1
  fi
fi

# Jobs and commands run as these users (and the unit tests' programs as nobody) straight from
# the build tree, so each directory above the tree must let them through (a clone under root's
# home, mode 0700, does not). Only search permission is given, only to them, with an ACL;
# nothing else about the directory changes.
tree=$(cd "$(dirname "$0")/.." && pwd)
dir=$tree
while :; do
  for u in "$QV_ADMIN_USER" $QV_TEST_USERS nobody; do
    if ! runuser -u "$u" -- test -x "$dir" 2>/dev/null; then
      echo "e2e_setup: letting $u through $dir (ACL u:$u:x)"
      if ! setfacl -m "u:$u:x" "$dir"; then
        echo "e2e_setup: cannot let $u through $dir; clone Qorvane where every user may pass" >&2
        exit 1
      fi
    fi
  done
  [ "$dir" = "/" ] && break
  dir=$(dirname "$dir")
done
