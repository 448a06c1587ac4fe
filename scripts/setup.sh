#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: one query finds
# what is missing, and only then does it run `apt-get update` and install that, showing
# each package as it is fetched and set up (the whole output goes to build/log/).
set -euo pipefail
cd "$(dirname "$0")/.."
vk_name=setup
source scripts/lib.sh

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  lld-14                              # the linker: a third of the default one's CPU time
  clang libclang-rt-14-dev            # fuzz targets (libFuzzer) and sanitizers
  clang-16 libclang-rt-16-dev         # fuzz build: libstdc++ 12's std::expected needs clang 16 or later
  clang-format-14                     # the layout check of changed lines (scripts/format_check.sh)
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # protocol library: libsodium (AEAD, Ed25519 signing, base64url), OpenSSL (HKDF, SHA-256, TLS)
  libsodium-dev libssl-dev ca-certificates openssl
  # runtime, logging, JSON
  libboost1.81-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  # the media library (static libwebrtc) and what its CMake package needs
  libtgowt-dev libabsl-dev
  # media server protocol: protobuf for C++ and Go, the Go test media server (Pion)
  protobuf-compiler libprotobuf-dev golang-go protoc-gen-go golang-google-protobuf-dev
  golang-github-pion-webrtc.v3-dev golang-github-gorilla-websocket-dev
  # imported directly by the test media server (also pulled in by the Pion package)
  golang-github-pion-ice.v2-dev golang-github-pion-interceptor-dev golang-github-pion-rtcp-dev
  golang-github-pion-rtp-dev golang-github-pion-sdp-dev
  # display tests: X server, window manager, capture
  xvfb openbox x11-utils libx11-dev libxext-dev libxtst-dev libxcomposite-dev libxdamage-dev
  libxfixes-dev libxrandr-dev
  # the tray and hot keys speak XCB; their tests type keys and click with xdotool
  libxcb1-dev xdotool
  # the two ways a desktop opens vokari: links (xdg-open, gio open), which the tests try
  xdg-utils libglib2.0-bin
  # the uninstall question's window: GLFW and the GUI toolkit over OpenGL (Mesa under Xvfb)
  libglfw3-dev libimgui-dev libgl-dev libgl1-mesa-dri
  # sound: PulseAudio client library; the tests start their own server and play tones with pacat
  libpulse-dev pulseaudio pulseaudio-utils
  # our own H.264 encoder for sharing: FFmpeg's encoders (libx264, VA-API) and its decoder in tests
  libavcodec-dev libavutil-dev
  # the window: GLFW and ImGui (with its GLFW and OpenGL backends), stb, ICU for upper-casing
  # avatar letters; xcompmgr for transparent windows and ImageMagick for screenshots in tests
  libimgui-dev libglfw3-dev libstb-dev libgl-dev libicu-dev xcompmgr imagemagick
  # the window's icon: libpng decodes the PNG built into the program (it checks every chunk's
  # check sum and has a simplified reader straight to RGBA); zlib makes test images
  libpng-dev zlib1g-dev
  # the Unicode Character Database, read by scripts/gen_unicode_marks.py to regenerate the
  # table of marks that a cut file name keeps with their letter
  unicode-data
  # util-linux for `unshare` (loopback-only network namespaces in media tests)
  util-linux iproute2
  # a test case that nears its time limit prints every thread's stack with gdb
  gdb
)

# One query for every package: a line "name status" for each one dpkg knows.
declare -A installed=()
while read -r name state; do
  [ "$state" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  vk_say "all ${#packages[@]} packages present"
  exit 0
fi

vk_say "installing ${#missing[@]} Debian packages: ${missing[*]}"
SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
log="$vk_build_dir/log/setup.log"
vk_step "updating the package lists" "$log" "" "${SUDO[@]}" apt-get update -q
vk_step "installing the packages" "$vk_build_dir/log/install.log" '^(Get:[0-9]+ |Unpacking |Setting up )' \
  "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
vk_say "installed ${#missing[@]} packages"
