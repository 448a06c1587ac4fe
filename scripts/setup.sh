#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: it only
# calls apt-get when something is missing, and runs `apt-get update` once then.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev            # fuzz targets (libFuzzer) and sanitizers
  clang-16 libclang-rt-16-dev         # fuzz build: libstdc++ 12's std::expected needs clang 16 or later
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
  # the uninstall question's window: GLFW and the GUI toolkit over OpenGL (Mesa under Xvfb)
  libglfw3-dev libimgui-dev libgl-dev libgl1-mesa-dri
  # sound: PulseAudio client library; the tests start their own server and play tones with pacat
  libpulse-dev pulseaudio pulseaudio-utils
  # our own H.264 encoder for sharing: FFmpeg's encoders (libx264, VA-API) and its decoder in tests
  libavcodec-dev libavutil-dev
  # the window: GLFW and ImGui (with its GLFW and OpenGL backends), stb, ICU for upper-casing
  # avatar letters; xcompmgr for transparent windows and ImageMagick for screenshots in tests
  libimgui-dev libglfw3-dev libstb-dev libgl-dev libicu-dev xcompmgr imagemagick
  # util-linux for `unshare` (loopback-only network namespaces in media tests)
  util-linux iproute2
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
