#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, creates a MUNGE key when none
# exists and starts munged when it is not running. Safe to run again.
set -euo pipefail

PACKAGES=(build-essential cmake ninja-build ccache pkg-config googletest libgtest-dev libgmock-dev
          libtirpc-dev libssl-dev zlib1g-dev munge libmunge-dev libmotif-dev xvfb libxtst-dev x11-apps imagemagick iproute2 acl
          clang clang-format)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" </dev/null
fi

# MUNGE: every connection carries a credential, so the tests need a real munged.
if [ ! -s /etc/munge/munge.key ]; then
  echo "setup: creating the MUNGE key"
  as_root mungekey --create --keyfile=/etc/munge/munge.key
  as_root chown munge:munge /etc/munge/munge.key
  as_root chmod 0400 /etc/munge/munge.key
fi
if ! munge -n </dev/null >/dev/null 2>&1; then
  echo "setup: starting munged"
  # A munged that ran as another user (root, by hand) leaves its socket, lock, pid, seed and
  # log owned by that user, and munged running as munge then cannot take its lock. With no
  # munged running those files are stale: remove the socket's and take the rest back.
  if ! pgrep -x munged >/dev/null 2>&1; then
    as_root rm -f /run/munge/munge.socket.2 /run/munge/munge.socket.2.lock /run/munge/munged.pid
  fi
  as_root mkdir -p /run/munge /var/log/munge /var/lib/munge
  as_root chown -R munge:munge /run/munge /var/log/munge /var/lib/munge
  as_root chmod 0755 /run/munge
  as_root runuser -u munge -- /usr/sbin/munged
  for _ in $(seq 1 50); do munge -n </dev/null >/dev/null 2>&1 && break; sleep 0.1; done
  munge -n </dev/null >/dev/null
fi
