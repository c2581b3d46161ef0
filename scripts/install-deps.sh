#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the differential
# oracles need, when any of them is missing. Needs root (or sudo).
set -euo pipefail

packages=(
  build-essential cmake pkg-config            # build
  clang libclang-rt-14-dev                    # asan and fuzz presets
  libgtest-dev libbenchmark-dev               # tests and micro-benchmarks
  libpng-dev                                  # reading PNGs back in the tests
  libdeflate-dev                              # the tool's PNG output
  zlib1g-dev                                  # the PNG encoder's noise coding; deflate streams in the PNG tests
  libcli11-dev                                # the tool's argument parsing
  nlohmann-json3-dev                          # identify --json
  libstb-dev                                  # the tool's --max-size (stb_image_resize)
  libmimalloc-dev                             # the tool's allocator (huge pages, plug-ins included)
  netpbm imagemagick python3 python3-pil      # differential test oracles
  x11-common                                  # the X11 colour database (rgb.txt)
  gir1.2-gnomedesktop-3.0 python3-gi          # the real clients: GNOME's thumbnail factory,
  shared-mime-info bubblewrap strace          #   its MIME database and sandbox, and who ran
  libgdk-pixbuf2.0-bin                        #   the stock thumbnailer ("never worse")
  tumbler dbus                                #   Xfce's thumbnailer service on a private bus
  bash-completion tmux                        #   the completion in a real interactive bash
  mandoc                                      # the man page's lint
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q "${missing[@]}"
