#include "pkg/ossl/ossl.h"

#include <openssl/err.h>

#include <map>
#include <mutex>
#include <unordered_map>

namespace quorin::ossl {

std::string lastError(const std::string& fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

const EVP_MD* digest(const char* name) {
  static std::mutex mu;
  static std::map<std::string, Md> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(name);
  if (it != cache.end()) return it->second.get();
  Md md(EVP_MD_fetch(nullptr, name, nullptr));
  const EVP_MD* raw = md.get();
  if (raw) cache.emplace(name, std::move(md));
  return raw;
}

Result<Bytes> digestOf(const char* name, ByteSpan data) {
  const EVP_MD* md = digest(name);
  if (!md) return Error(std::string("unsupported digest ") + name);
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) {
    return Error(lastError("digest failed"));
  }
  out.resize(len);
  return out;
}

X509Ptr parseCertificate(ByteSpan encoding) {
  // Parsing decodes the public key through the provider machinery, which
  // costs more than all else a verification does with a small file; a run
  // over many files signed by one signer meets the same few certificates
  // again and again. So parsed certificates are kept by their exact
  // encoding and shared (their reference count raised): the same bytes
  // always parse to the same certificate, and nothing changes a
  // certificate once parsed (what must, works on a private copy). Only
  // certificates that parsed are kept. The table is never destroyed: its
  // certificates must not be freed after OpenSSL's own clean-up at exit.
  static std::mutex mu;
  static auto* parsed = new std::unordered_map<std::string, X509Ptr>();
  constexpr std::size_t kKept = 64;
  std::string key(reinterpret_cast<const char*>(encoding.data()), encoding.size());
  {
    std::lock_guard lock(mu);
    if (auto it = parsed->find(key); it != parsed->end()) {
      X509_up_ref(it->second.get());
      return X509Ptr(it->second.get());
    }
  }
  const unsigned char* p = encoding.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(encoding.size())));
  if (!cert || p != encoding.data() + encoding.size()) {
    lastError();
    return nullptr;
  }
  std::lock_guard lock(mu);
  // Many different certificates: start again rather than grow without end.
  if (parsed->size() >= kKept) parsed->clear();
  X509_up_ref(cert.get());
  parsed->insert_or_assign(std::move(key), X509Ptr(cert.get()));
  return cert;
}

Bytes certificateDer(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::string hexLower(ByteSpan data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0x0f];
  }
  return out;
}

std::string base64Encode(ByteSpan data) {
  static constexpr char kTab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kTab[(v >> 18) & 63];
    out += kTab[(v >> 12) & 63];
    out += kTab[(v >> 6) & 63];
    out += kTab[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out += kTab[(v >> 18) & 63];
    out += kTab[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kTab[(v >> 18) & 63];
    out += kTab[(v >> 12) & 63];
    out += kTab[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return Error("illegal base64 data: bad length");
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int a = val(text[i]), b = val(text[i + 1]);
    if (a < 0 || b < 0) return Error("illegal base64 data at input byte " + std::to_string(i));
    if (last && text[i + 2] == '=' && text[i + 3] == '=') {
      if (b & 0x0f) return Error("illegal base64 data at input byte " + std::to_string(i + 1));
      out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
      break;
    }
    int c = val(text[i + 2]);
    if (c < 0) return Error("illegal base64 data at input byte " + std::to_string(i + 2));
    if (last && text[i + 3] == '=') {
      if (c & 0x03) return Error("illegal base64 data at input byte " + std::to_string(i + 2));
      out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
      out.push_back(static_cast<std::uint8_t>(((b & 0x0f) << 4) | (c >> 2)));
      break;
    }
    int d = val(text[i + 3]);
    if (d < 0) return Error("illegal base64 data at input byte " + std::to_string(i + 3));
    out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
    out.push_back(static_cast<std::uint8_t>(((b & 0x0f) << 4) | (c >> 2)));
    out.push_back(static_cast<std::uint8_t>(((c & 0x03) << 6) | d));
  }
  return out;
}

}  // namespace quorin::ossl
