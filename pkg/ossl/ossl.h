// RAII handles and small helpers over OpenSSL. Every OpenSSL object in the
// code base lives in one of these; flow code never calls a *_free itself.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

#include "pkg/base/result.h"

namespace quorin::ossl {

template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    if (p) Fn(p);
  }
};

using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Md = std::unique_ptr<EVP_MD, Deleter<EVP_MD_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using X509StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;

// The text of the newest error on OpenSSL's queue (and clears the queue), or
// fallback when the queue is empty.
std::string lastError(const std::string& fallback = "openssl error");

// A fetched digest by name ("SHA256", "SM3", ...), cached per process.
const EVP_MD* digest(const char* name);

// One-shot digest of a buffer by name.
Result<Bytes> digestOf(const char* name, ByteSpan data);

// One DER certificate that must fill `encoding` exactly; null otherwise.
// The certificate may be shared with earlier callers that gave the same
// bytes: it must be read, never changed.
X509Ptr parseCertificate(ByteSpan encoding);
// The DER encoding of a certificate; empty when it cannot be encoded.
Bytes certificateDer(X509* cert);

std::string hexLower(ByteSpan data);
std::string base64Encode(ByteSpan data);
// Strict standard Base64 with padding; white space is not accepted.
Result<Bytes> base64Decode(std::string_view text);

}  // namespace quorin::ossl
