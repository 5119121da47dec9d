#!/bin/sh
# Installs the Debian packages tavelo needs to build, run and test.
# Safe to run again: it does nothing when everything is already there.
set -eu

packages="cmake g++ make pkg-config libvncserver-dev libssl-dev zlib1g-dev \
googletest libgtest-dev libbenchmark-dev tigervnc-tools curl avahi-utils sharutils \
tigervnc-scraping-server xvfb libx11-dev gvncviewer tigervnc-viewer openssl \
passwd util-linux procps libcrypt-dev xauth x11-utils net-tools devscripts tk imagemagick stunnel4"

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: need root to install:$missing" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing
