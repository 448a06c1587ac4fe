/*
 * Turns a room secret into its three keys, creates and uses signing identities, and converts a
 * secret and an inviter's key to and from link text. Failures of the cryptographic calls end in
 * fault_stop, while unusable link text only gives an empty result. Working buffers that held
 * secrets are wiped before the functions return.
 */
#include "src/proto/keys.h"

#include <sodium.h>

#include <string_view>

#include "src/proto/crypto.h"
#include "src/proto/unicode.h"
#include "utils/fault.h"

namespace vokari::proto {

namespace {

ByteView ascii(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

void keys_ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) fault_stop("sodium_init failed");
    return true;
  }();
  (void)ready;
}

constexpr std::string_view kSchemePrefix = "vokari://j/";
// 64 bytes are 21 groups of three plus one byte: 21 * 4 + 2 = 86 characters without padding.
constexpr std::size_t kLinkChars = 86;

}  // namespace

RoomKeys derive_room_keys(const RoomSecret& secret) {
  Sha256Digest prk = hkdf_sha256_extract(ascii("zunder v1"), secret);
  RoomKeys keys;
  const bool ok = hkdf_sha256_expand(prk, ascii("room id"), keys.room_id) &&
                  hkdf_sha256_expand(prk, ascii("seal key"), keys.seal_key) &&
                  hkdf_sha256_expand(prk, ascii("media key"), keys.media_key);
  // Wiped before ok is tested, so the failure path does not skip it.
  wipe(prk);
  if (!ok) fault_stop("HKDF expand failed");
  return keys;
}

// Declaring the copy operations leaves the class without implicit moves, so std::move copies as
// well. Each object thus owns its secrets and wipes them in its own destructor.
Identity::Identity(const Identity& other)
    : seed_(other.seed_), public_key_(other.public_key_), secret_key_(other.secret_key_) {}

Identity& Identity::operator=(const Identity& other) {
  seed_ = other.seed_;
  public_key_ = other.public_key_;
  secret_key_ = other.secret_key_;
  return *this;
}

Identity::~Identity() {
  wipe(seed_);
  wipe(secret_key_);
}

Signature Identity::sign(ByteView message) const {
  keys_ensure_sodium();
  Signature sig{};
  unsigned long long len = 0;
  if (crypto_sign_ed25519_detached(sig.data(), &len, message.data(), message.size(), secret_key_.data()) != 0 ||
      len != sig.size()) {
    fault_stop("signature operation failed");
  }
  return sig;
}

Identity identity_from_seed(const Key32& seed) {
  keys_ensure_sodium();
  Identity id;
  id.seed_ = seed;
  if (crypto_sign_ed25519_seed_keypair(id.public_key_.data(), id.secret_key_.data(), seed.data()) != 0) {
    fault_stop("Ed25519 key generation failed");
  }
  return id;
}

Identity generate_identity() {
  Key32 seed{};
  random_bytes(seed);
  Identity id = identity_from_seed(seed);
  wipe(seed);
  return id;
}

// The order, secret first and inviter at offset 32, must match what parse_invite_link splits.
std::string build_invite_link(const RoomSecret& secret, const PublicKey& inviter, std::string_view signalling_host) {
  std::array<std::uint8_t, 64> buf{};
  std::copy(secret.begin(), secret.end(), buf.begin());
  std::copy(inviter.begin(), inviter.end(), buf.begin() + 32);
  std::string link = "https://";
  link += signalling_host;
  link += "/#";
  link += base64url_encode(buf);
  wipe(buf);
  return link;
}

std::optional<InviteLink> parse_invite_link(std::string_view text, const LinkHosts& hosts) {
  const std::string_view t = trim_white_space(text);
  // Both strings need names that outlive the loop, because forms holds only views into them.
  const std::string web = "https://" + hosts.signalling_host + "/#";
  const std::string second = "https://" + hosts.second_host + "/vokari/#";
  std::string_view rest;
  bool matched = false;
  // A web form whose host is unknown (empty) matches nothing: "https:///#" is no address.
  const std::string_view forms[] = {kSchemePrefix, hosts.signalling_host.empty() ? std::string_view() : web,
                                    hosts.second_host.empty() ? std::string_view() : second};
  for (std::string_view prefix : forms) {
    // Every text starts with the empty prefix, so without this skip an unknown host would match
    // anything.
    if (prefix.empty()) continue;
    if (t.starts_with(prefix)) {
      rest = t.substr(prefix.size());
      matched = true;
      break;  // later forms are not tried, whatever the length of the rest
    }
  }
  // The length must be exact: 85 or 87 characters after the prefix are refused before any
  // decoding.
  if (!matched || rest.size() != kLinkChars) return std::nullopt;

  std::array<std::uint8_t, 66> buf{};
  std::size_t len = 0;
  std::optional<InviteLink> out;
  if (base64url_decode_to(rest, buf, len) && len == 64) {
    InviteLink link;
    std::copy(buf.begin(), buf.begin() + 32, link.secret.begin());
    std::copy(buf.begin() + 32, buf.begin() + 64, link.inviter.begin());
    if (ed25519_point_decodes(link.inviter)) out = link;
    // out already has its own copy, so this clears only the local one, also when the inviter's key
    // was refused.
    wipe(link.secret);
  }
  wipe(buf);
  return out;
}

void zeroize_key(Key32& key) { wipe(key); }

}  // namespace vokari::proto
