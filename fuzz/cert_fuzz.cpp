// Certificates as the verifier meets them: PEM text from a legacy ELF
// section or a store file, parsed and asked for its type, machine name and
// key.
#include <cstddef>
#include <cstdint>

#include "pkg/cert/cert.h"
#include "pkg/cert/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorin::ByteSpan in(data, size);
  quorin::ByteSpan rest;
  for (int i = 0; i < 4 && quorin::cert::pemDecode(in, &rest); ++i) in = rest;
  auto info = quorin::cert::newCertInfoWithData(quorin::ByteSpan(data, size));
  if (!info) return 0;
  (void)info->type();
  (void)info->machineName();
  if (auto keys = info->publicKey()) {
    EVP_PKEY* k = keys->rsa ? keys->rsa.get() : keys->sm2.get();
    (void)quorin::cert::publickeyEqual(info->cert.get(), k);
  }
  (void)quorin::cert::canIssue(info->cert.get(), info->cert.get());
  return 0;
}
