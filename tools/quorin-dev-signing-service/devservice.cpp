/*
 * Runs a signing service for development: it creates the keys, certificates and settings, loads
 * the settings and answers signing requests. generatePki writes a directory whose settings file
 * loadServiceConfig reads back, and RequestHandler::create then loads the keys and certificates it
 * names. For each request, handle checks the appid and parses the body, then passes it to answer,
 * which checks the request signature before choosing a certificate and signing the digest. The
 * certificate numbers tie the halves together, being written as keys of the certs mapping and
 * looked up again by the number in the request.
 */
#include "devservice.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "pkg/ossl/ossl.h"
#include "pkg/sys/sys.h"

namespace quorin::devsign {
namespace fs = std::filesystem;

// ---- Settings ----

Result<ServiceConfig> loadServiceConfig(const std::string& path) {
  ServiceConfig cfg;
  fs::path base = fs::absolute(fs::path(path)).parent_path();
  // Relative paths are taken from the settings file's directory, not the working directory, so a
  // generated directory can be moved whole: "tsa.key" in /tmp/pki becomes /tmp/pki/tsa.key. An
  // empty path stays empty, which later code reads as not configured.
  auto resolve = [&](const std::string& p) {
    if (p.empty() || fs::path(p).is_absolute()) return p;
    return (base / p).string();
  };
  // Read here rather than by the YAML reader, whose complaint about a file
  // it cannot open ("bad file: PATH") names neither the cause nor the step.
  auto text = sys::readFile(path, std::size_t(1) << 20);
  if (!text) return Error("cannot read the settings: " + text.error().message());
  try {
    YAML::Node root = YAML::Load(std::string(asText(*text)));
    if (!root.IsMap()) return Error(path + ": settings must be a mapping");
    // An absent or non-scalar value becomes an empty string instead of an exception, leaving the
    // checks at the end to refuse what is required.
    auto text = [](const YAML::Node& n, const char* key) {
      return n[key] && n[key].IsScalar() ? n[key].as<std::string>() : std::string();
    };
    if (root["listen"]) cfg.listen = text(root, "listen");
    cfg.appid = text(root, "appid");
    cfg.secret = text(root, "secret");
    if (auto tls = root["tls"]; tls && tls.IsMap()) {
      cfg.tlsCert = resolve(text(tls, "cert"));
      cfg.tlsKey = resolve(text(tls, "key"));
    }
    if (auto tsa = root["tsa"]; tsa && tsa.IsMap()) {
      cfg.tsaCert = resolve(text(tsa, "cert"));
      cfg.tsaKey = resolve(text(tsa, "key"));
    }
    if (auto certs = root["certs"]; certs && certs.IsMap()) {
      for (const auto& kv : certs) {
        if (!kv.second.IsMap()) return Error(path + ": each cert entry needs a key and a cert");
        // Only the paths are recorded. The files are first opened by RequestHandler::create.
        cfg.certs[kv.first.as<std::string>()] = {resolve(text(kv.second, "key")),
                                                 resolve(text(kv.second, "cert"))};
      }
    }
  } catch (const YAML::Exception& e) {
    // The reader's message names a line and column, never the values.
    return Error(path + ": " + e.what());
  }
  // Requests are checked against both values, so settings without either are refused at load.
  if (cfg.appid.empty() || cfg.secret.empty())
    return Error(path + ": appid and secret are required");
  if (cfg.certs.empty()) return Error(path + ": no certs");
  return cfg;
}

// ---- Development PKI ----

std::string certNumber(KeyType type, int certType) {
  return std::to_string((type == KeyType::kRsa ? 1100 : 2100) + certType);
}

// Gives the base of the leaf's file names and the end of its common name, for example
// "leaf-rsa-type2".
std::string leafName(KeyType type, int certType) {
  return std::string(type == KeyType::kRsa ? "leaf-rsa-type" : "leaf-sm2-type") +
         std::to_string(certType);
}

namespace {

// Type 0 falls to the default and returns null, which the caller takes as a leaf without a policy.
const char* policyOf(int certType) {
  switch (certType) {
    case 1:
      return kPolicyType1;
    case 2:
      return kPolicyType2;
    case 3:
      return kPolicyType3;
    case 4:
      return kPolicyType4;
    case 5:
      return kPolicyType5;
    default:
      return nullptr;
  }
}

// Makes a key and certificate, writes them as NAME.key and NAME.crt, and returns the pair so that
// it can sign further certificates. A null issuer is used for the roots. A failure on the second
// write leaves the key file behind.
Result<Identity> issue(const fs::path& dir, const std::string& name, KeyType type,
                       const CertSpec& spec, const Identity* issuer) {
  auto key = generateKey(type);
  if (!key) return key.error();
  auto cert = issuer ? makeCertificate(spec, key->get(), issuer->cert.get(), issuer->key.get())
                     : makeCertificate(spec, key->get());
  if (!cert) return cert.error();
  auto kp = keyPem(key->get());
  auto cp = certPem(cert->get());
  if (!kp || !cp) return Error("cannot encode " + name);
  // The last argument is true for files holding a private key or the secret, and false for
  // certificates.
  if (auto st = writeFile((dir / (name + ".key")).string(), *kp, true); !st) return st.error();
  if (auto st = writeFile((dir / (name + ".crt")).string(), *cp, false); !st) return st.error();
  // The key and certificate are moved out last, since the encoding above still needs them.
  return makeIdentity(std::move(*key), std::move(*cert));
}

// Quotes a value so that characters such as ':' or '#' in it are not read as YAML syntax. Quotes
// and backslashes are escaped: a"b becomes "a\"b".
std::string yamlQuoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Status generatePki(const PkiOptions& opts) {
  fs::path dir(opts.dir);
  std::error_code ec;
  // Two files are looked for because root-rsa.key is the first one written and the settings come
  // near the end, so a run that stopped halfway is noticed too.
  if (!opts.force &&
      (fs::exists(dir / kServiceConfigName, ec) || fs::exists(dir / "root-rsa.key", ec))) {
    return Error(opts.dir + " already holds a development PKI; give -force to replace it");
  }
  fs::create_directories(dir, ec);
  if (ec) return Error("cannot create " + opts.dir + ": " + ec.message());

  CertSpec rootSpec;
  rootSpec.ca = true;
  rootSpec.commonName = "Quorin Development RSA Root";
  auto rsaRoot = issue(dir, "root-rsa", KeyType::kRsa, rootSpec, nullptr);
  if (!rsaRoot) return rsaRoot.error();
  rootSpec.commonName = "Quorin Development SM2 Root";
  auto sm2Root = issue(dir, "root-sm2", KeyType::kSm2, rootSpec, nullptr);
  if (!sm2Root) return sm2Root.error();
  fs::create_directories(dir / kTrustStoreName / "certs", ec);
  if (ec) return Error("cannot create " + (dir / kTrustStoreName).string() + ": " + ec.message());
  for (const char* root : {"root-rsa.crt", "root-sm2.crt"}) {
    // The trust store receives the root certificates but not their keys. Overwriting is needed for
    // a forced run over an existing directory.
    fs::copy_file(dir / root, dir / kTrustStoreName / "certs" / root,
                  fs::copy_options::overwrite_existing, ec);
    if (ec) return Error("cannot copy " + std::string(root) + ": " + ec.message());
  }

  // Gathers the certs section while the leaves are issued, two key types times six certificate
  // types, so twelve entries. One reads "1102": {key: leaf-rsa-type2.key, cert:
  // leaf-rsa-type2.crt}, with bare names that loadServiceConfig resolves.
  std::string certs;
  for (KeyType type : {KeyType::kRsa, KeyType::kSm2}) {
    for (int t = 0; t <= 5; ++t) {
      CertSpec spec;
      spec.commonName = "Quorin Development " + leafName(type, t);
      spec.keyUsage = "critical,digitalSignature";
      if (const char* p = policyOf(t)) spec.policies = {p};
      // Only type 1 is bound to a machine.
      if (t == 1) spec.machines = {opts.machine};
      std::string name = leafName(type, t);
      // Each leaf is signed by the root of its own key type, so the RSA and SM2 chains stay
      // separate.
      auto leaf = issue(dir, name, type, spec, type == KeyType::kRsa ? &*rsaRoot : &*sm2Root);
      if (!leaf) return leaf.error();
      certs += "  " + yamlQuoted(certNumber(type, t)) + ": {key: " + name + ".key, cert: " + name +
               ".crt}\n";
    }
  }

  CertSpec tsaSpec;
  tsaSpec.commonName = "Quorin Development Time-Stamping Authority";
  tsaSpec.keyUsage = "critical,digitalSignature";
  // Time-stamp verification expects this extended key usage to be critical and to stand alone.
  tsaSpec.extKeyUsage = "critical,timeStamping";
  if (auto tsa = issue(dir, "tsa", KeyType::kRsa, tsaSpec, &*rsaRoot); !tsa) return tsa.error();

  CertSpec serverSpec;
  serverSpec.commonName = "localhost";
  serverSpec.keyUsage = "critical,digitalSignature,keyEncipherment";
  serverSpec.extKeyUsage = "serverAuth";
  // Clients that check host names accept the server under these two names only, whatever
  // opts.listen says.
  serverSpec.subjectAltNames = {"DNS:localhost", "IP:127.0.0.1"};
  if (auto srv = issue(dir, "server", KeyType::kRsa, serverSpec, &*rsaRoot); !srv) {
    return srv.error();
  }

  // Sixteen random bytes become a secret of 32 hexadecimal digits.
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error("no randomness for the secret");
  std::string secret = ossl::hexLower(ByteSpan(raw, sizeof raw));
  OPENSSL_cleanse(raw, sizeof raw);

  std::string yaml =
      "# Development signing service settings, made with the pki subcommand.\n"
      "# The secret authenticates clients; keep this file private.\n"
      "listen: " +
      yamlQuoted(opts.listen) +
      "\n"
      "appid: " +
      yamlQuoted(opts.appid) +
      "\n"
      "secret: " +
      yamlQuoted(secret) + "\n";
  // The server certificate is made in either case; only this line turns TLS on when the settings
  // are loaded.
  if (opts.https) yaml += "tls: {cert: server.crt, key: server.key}\n";
  yaml += "tsa: {cert: tsa.crt, key: tsa.key}\ncerts:\n" + certs;
  // The result is kept rather than returned at once, so that the buffers holding the secret are
  // wiped on failure as well.
  auto st = writeFile((dir / kServiceConfigName).string(), yaml, true);
  OPENSSL_cleanse(yaml.data(), yaml.size());
  if (st) {
    // Ready for the signing tool: quorin-security-sign --conf DIR/sign.yaml.
    std::string sign =
        "# Signing tool settings for the development signing service in this directory.\n"
        "# The secret authenticates the tool; keep this file private.\n"
        "host: " +
        yamlQuoted((opts.https ? "https://" : "http://") + opts.listen) +
        "\n"
        "cert: " +
        yamlQuoted(certNumber(KeyType::kRsa, 2)) +
        "\n"
        "appid: " +
        yamlQuoted(opts.appid) +
        "\n"
        "secret: " +
        yamlQuoted(secret) + "\n";
    // Written only once the service settings are in place, with the same appid and secret, and
    // with certificate "1102" chosen.
    st = writeFile((dir / kSignerConfigName).string(), sign, true);
    OPENSSL_cleanse(sign.data(), sign.size());
  }
  OPENSSL_cleanse(secret.data(), secret.size());
  return st;
}

// ---- Requests ----

namespace {

Answer refuse(int status, int code, std::string message) {
  Answer a;
  a.status = status;
  a.resp.code = code;
  a.resp.message = std::move(message);
  return a;
}

// Compares without stopping at the first difference, so timing does not show how much of a guess
// was right. The lengths must match first, because CRYPTO_memcmp reads the same number of bytes
// from both.
bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Loads everything up front, so one unreadable key or certificate stops creation instead of
// failing a later request.
Result<std::unique_ptr<RequestHandler>> RequestHandler::create(const ServiceConfig& cfg) {
  std::unique_ptr<RequestHandler> h(new RequestHandler);
  h->appid_ = cfg.appid;
  h->secret_ = cfg.secret;
  for (const auto& [number, entry] : cfg.certs) {
    auto id = loadIdentity(entry.key, entry.cert);
    if (!id) return Error("cert " + number + ": " + id.error().message());
    h->ids_.emplace(number, std::move(*id));
  }
  // Setting either path asks for time-stamping, and then both must load. With neither, tsa_ stays
  // null and answer refuses requests that want a time stamp.
  if (!cfg.tsaCert.empty() || !cfg.tsaKey.empty()) {
    auto tsa = loadTsa(cfg.tsaKey, cfg.tsaCert);
    if (!tsa) return Error("tsa: " + tsa.error().message());
    h->tsa_ = std::make_unique<Tsa>(std::move(*tsa));
  }
  return h;
}

Answer RequestHandler::handle(std::string_view appid, std::string_view timestamp,
                              std::string_view signature, std::string_view body) const {
  // A wrong appid is turned away before the body is parsed.
  if (!sameText(appid, appid_)) return refuse(401, kBadAppid, "invalid appid");
  auto req = client::unmarshalPKCS7Req(body);
  if (!req) return refuse(400, kBadBody, "invalid request body: " + req.error().message());
  Answer a = answer(*req, appid, timestamp, signature);
  // Recorded for refusals from answer too, so it is the number the client sent and need not exist.
  a.certNumber = req->certNumber;
  return a;
}

Answer RequestHandler::answer(const client::PKCS7Req& req, std::string_view appid,
                              std::string_view timestamp, std::string_view signature) const {
  if (timestamp.empty() || signature.empty()) {
    return refuse(401, kBadSignature, "missing request signature");
  }
  // The signature is recomputed from the parsed fields together with the appid and timestamp, not
  // from the raw body. A change to a signed field therefore gives a different result. Failure to
  // compute it is answered like a mismatch.
  auto expected = client::requestSignature(
      client::encodeForm(client::signForm(req, appid, timestamp)), secret_);
  if (!expected || !sameText(*expected, signature)) {
    return refuse(401, kBadSignature, "invalid request signature");
  }

  // Looked up after the signature check, so a client without the secret cannot learn which numbers
  // exist.
  auto id = ids_.find(req.certNumber);
  if (id == ids_.end()) return refuse(404, kUnknownCert, "unknown cert_number");
  auto digest = ossl::base64Decode(req.data);
  // The decoded size is what counts: 32 bytes arrive as 44 Base64 characters.
  if (!digest || digest->size() != 32) {
    return refuse(400, kBadData, "data is not the Base64 of a 32-byte digest");
  }
  SignOptions opts;
  opts.properties = req.packageInfo;
  // Both kinds use the one configured authority. Its absence is the service's fault, hence 500,
  // while an unknown kind is the client's, hence 400.
  if (req.tsaType == client::TsaKind::kDefault || req.tsaType == client::TsaKind::kSecond) {
    if (!tsa_) return refuse(500, kSignFailed, "no time-stamping authority configured");
    opts.tsa = tsa_.get();
  } else if (req.tsaType != client::TsaKind::kNone) {
    return refuse(400, kBadTsaType, "unsupported tsa_type");
  }
  // The chunk digest is optional, but when present it must meet the same size rule as data.
  if (!req.chunkData.empty()) {
    auto chunk = ossl::base64Decode(req.chunkData);
    if (!chunk || chunk->size() != 32) {
      return refuse(400, kBadData, "chunk_data is not the Base64 of a 32-byte digest");
    }
    opts.chunkDigest = std::move(*chunk);
  }
  // Presence alone decides; the content is not examined here.
  if (!req.trustPid.empty()) opts.trustedPid = true;

  auto sig = signDigest(id->second, *digest, opts);
  if (!sig) return refuse(500, kSignFailed, "failed to sign: " + sig.error().message());
  Answer a;
  a.resp.code = 0;
  a.resp.message = "success";
  // The PEM text is Base64-encoded as a whole, so a client decodes once to get the PEM back.
  a.resp.data.signData = ossl::base64Encode(asBytes(toPem(*sig)));
  return a;
}

}  // namespace quorin::devsign
