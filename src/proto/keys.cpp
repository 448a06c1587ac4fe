#include "src/proto/keys.h"

#include <sodium.h>

#include <string_view>

#include "src/proto/crypto.h"
#include "src/proto/unicode.h"
#include "utils/fault.h"

namespace vokari::proto {

namespace {

ByteView ascii(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) fault_stop("sodium_init failed");
    return true;
  }();
  (void)ready;
}

constexpr std::string_view kSchemePrefix = "vokari://j/";
constexpr std::size_t kLinkChars = 86;

int base64url_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict base64url reading into `out`; the decoded length goes to `len`.
bool base64url_decode_into(std::string_view text, std::span<std::uint8_t> out, std::size_t& len) {
  if (text.size() % 4 == 1) return false;
  for (char c : text) {
    if (base64url_index(c) < 0) return false;  // also refuses '=', '+' and '/'
  }
  if (!text.empty()) {
    // The bits of the last character that carry no data must be zero.
    const int last = base64url_index(text.back());
    if (text.size() % 4 == 2 && (last & 0x0F) != 0) return false;
    if (text.size() % 4 == 3 && (last & 0x03) != 0) return false;
  }
  ensure_sodium();
  std::size_t n = 0;
  // No end pointer: libsodium then requires the whole input to be used.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return false;
  }
  len = n;
  return true;
}

}  // namespace

RoomKeys derive_room_keys(const RoomSecret& secret) {
  Sha256Digest prk = hkdf_sha256_extract(ascii("zunder v1"), secret);
  RoomKeys keys;
  const bool ok = hkdf_sha256_expand(prk, ascii("room id"), keys.room_id) &&
                  hkdf_sha256_expand(prk, ascii("seal key"), keys.seal_key) &&
                  hkdf_sha256_expand(prk, ascii("media key"), keys.media_key);
  wipe(prk);
  if (!ok) fault_stop("HKDF expand failed");
  return keys;
}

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
  ensure_sodium();
  Signature sig{};
  unsigned long long len = 0;
  if (crypto_sign_ed25519_detached(sig.data(), &len, message.data(), message.size(), secret_key_.data()) != 0 ||
      len != sig.size()) {
    fault_stop("signature operation failed");
  }
  return sig;
}

Identity identity_from_seed(const Key32& seed) {
  ensure_sodium();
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

std::string base64url_encode(ByteView bytes) {
  ensure_sodium();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);  // the terminator
  return out;
}

std::optional<Bytes> base64url_decode(std::string_view text) {
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (!base64url_decode_into(text, out, len)) return std::nullopt;
  out.resize(len);
  return out;
}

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
  const std::string web = "https://" + hosts.signalling_host + "/#";
  const std::string second = "https://" + hosts.second_host + "/vokari/#";
  std::string_view rest;
  bool matched = false;
  for (std::string_view prefix : {kSchemePrefix, std::string_view(web), std::string_view(second)}) {
    if (t.starts_with(prefix)) {
      rest = t.substr(prefix.size());
      matched = true;
      break;  // later forms are not tried, whatever the length of the rest
    }
  }
  if (!matched || rest.size() != kLinkChars) return std::nullopt;

  std::array<std::uint8_t, 66> buf{};
  std::size_t len = 0;
  std::optional<InviteLink> out;
  if (base64url_decode_into(rest, buf, len) && len == 64) {
    InviteLink link;
    std::copy(buf.begin(), buf.begin() + 32, link.secret.begin());
    std::copy(buf.begin() + 32, buf.begin() + 64, link.inviter.begin());
    if (ed25519_point_decodes(link.inviter)) out = link;
    wipe(link.secret);
  }
  wipe(buf);
  return out;
}

void zeroize_key(Key32& key) { wipe(key); }

}  // namespace vokari::proto
