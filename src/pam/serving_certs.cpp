/*
 * Turns PEM text into CA certificates and signing keys, and issues short-lived TLS server
 * certificates under them. A CA certificate and its private key are loaded separately:
 * NewServingCA and LoadX509CAKeys both run the public key through PublicKeyID, so equal
 * identifiers pair the two. SignServingCert then takes the CA, its key and a serving key, such as
 * one from NewServingKey, and returns the signed leaf with its end time. The functions keep no
 * state of their own between calls; what they share is OpenSSL's per-thread error queue, which
 * SslError and FirstPEMBlock empty.
 */
#include "pam/serving_certs.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "pam/private_file.h"
#include "pam/proxy.h"

namespace corvane::pam {

const base::Error kErrExpectPemCertificate = base::Error::New("expect a PEM certificate");
const base::Error kErrExpectPemPrivateKey = base::Error::New("expect a PEM private key");
const base::Error kErrKeyCantSign = base::Error::New("key can't sign");
const base::Error kErrX509CaKeyNotHere =
    base::Error::New("x509 ca private key isn't on this gateway");
const base::Error kErrX509CaExpired = base::Error::New("x509 ca certificate has expired");

namespace {

// Reports the newest entry of OpenSSL's error queue, then empties the queue so that a later
// failure can't pick up this one's text. Call it straight after the failing call, before other
// OpenSSL work.
base::Error SslError(std::string_view what) {
  const unsigned long e = ERR_peek_last_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return base::Errorf("%s: %s", what, buf);
}

// The first PEM block of text: its type and its decoded bytes; false when there is none.
bool FirstPEMBlock(std::string_view text, std::string& type, std::string& der) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  // PEM_read_bio queues an error when it finds no block; it is dropped here because the callers
  // return an error of their own for that case.
  ERR_clear_error();
  if (ok != 1) return false;
  type = name;
  der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The block may hold a private key, so this buffer is wiped before its release. The copy in der
  // is left for the caller to wipe.
  OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  return true;
}

// Key types that parse but can only agree on secrets, such as X25519, reach the default branch and
// are refused.
bool CanSign(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC:
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_ED25519:
      return true;
    default:
      return false;
  }
}

SigningKey Own(EVP_PKEY* key) {
  return SigningKey(key, EVP_PKEY_free);
}

std::time_t ToTimeT(base::SystemTime t) {
  return std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

// The digest an X.509 library signs with by default for the CA key's type.
const EVP_MD* DigestFor(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
      // Ed25519 does its own hashing, and X509_sign requires a null digest for it.
      return nullptr;
    case EVP_PKEY_EC: {
      // The hash follows the curve size: P-256 gives SHA-256, P-384 gives SHA-384, and P-521, at
      // 521 bits, gets SHA-512.
      const int bits = EVP_PKEY_get_bits(key);
      if (bits <= 256) return EVP_sha256();
      if (bits <= 384) return EVP_sha384();
      return EVP_sha512();
    }
    default:
      return EVP_sha256();
  }
}

// Builds the extension from OpenSSL's configuration syntax, where a "critical," prefix sets the
// critical flag. The context names issuer and subject because some values are derived from them:
// "keyid" copies the issuer's subject key identifier. X509_add_ext stores a duplicate, so ext is
// freed here whether or not adding worked.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value, bool critical = false) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::string v = critical ? std::string("critical,") + value : std::string(value);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, v.c_str());
  if (ext == nullptr) return false;
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

}  // namespace

base::SystemTime CertNotAfter(const X509* cert) {
  std::tm tm{};
  // An end time that can't be converted comes back as the epoch, so comparisons see a certificate
  // that ended long ago rather than one that is still valid.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return base::SystemTime{};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

base::Result<std::string> PublicKeyID(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself. It encodes just the public half, so a
  // private key and the certificate made for it yield the same identifier.
  const int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return SslError("x509: marshal public key");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  return base::HexEncode(std::span(digest));
}

base::Result<std::shared_ptr<const ServingCA>> NewServingCA(std::string_view pem,
                                                            std::string fingerprint) {
  std::string type, der;
  if (!FirstPEMBlock(pem, type, der) || type != "CERTIFICATE") return kErrExpectPemCertificate;
  // d2i_X509 advances the pointer it is given, hence a separate p that leaves der untouched.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return SslError("x509: parse certificate");
  // Ownership is taken before the remaining checks so that the early returns below free the
  // certificate. The pub pointer is borrowed from it and must not be freed.
  std::shared_ptr<X509> owned(cert, X509_free);
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (pub == nullptr) return SslError("x509: certificate public key");
  auto id = PublicKeyID(pub);
  if (!id) return id.error();
  auto ca = std::make_shared<ServingCA>();
  ca->ca = std::move(owned);
  ca->ca_fingerprint = std::move(fingerprint);
  ca->key_id = std::move(*id);
  return std::shared_ptr<const ServingCA>(std::move(ca));
}

base::Result<SigningKey> ParseX509PrivateKey(std::string_view pem) {
  std::string type, der;
  if (!FirstPEMBlock(pem, type, der)) return kErrExpectPemPrivateKey;
  // Wipes the decoded key bytes on every way out of the function, the parse errors included. Being
  // declared after der, wipe is destroyed first, while the string's storage still exists.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{der};
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const long len = static_cast<long>(der.size());
  EVP_PKEY* key = nullptr;
  if (type == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (info == nullptr) return SslError("x509: parse PKCS #8 private key");
    key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (key == nullptr) return SslError("x509: parse PKCS #8 private key");
  } else if (type == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
    if (key == nullptr) return SslError("x509: parse EC private key");
  } else if (type == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
    if (key == nullptr) return SslError("x509: parse RSA private key");
  } else {
    // A block of type "ENCRYPTED PRIVATE KEY" ends here, since no passphrase is ever asked for.
    return base::Errorf("unsupported PEM block %q (encrypted keys aren't supported)", type);
  }
  // Owned before the CanSign test, so that a refused key is freed on return.
  SigningKey owned = Own(key);
  if (!CanSign(key)) return kErrKeyCantSign;
  return owned;
}

base::Result<X509CAKeyTable> LoadX509CAKeys(const std::vector<std::string>& paths) {
  X509CAKeyTable table;
  for (const std::string& entry : paths) {
    const std::string path(base::TrimSpace(entry));
    if (path.empty()) continue;
    auto bytes = ReadPrivateKeyFile(path);
    if (!bytes) return base::Errorf("x509 ca key %s: %w", path, bytes.error());
    auto key = ParseX509PrivateKey(*bytes);
    // The file's text is wiped before the parse result is looked at, so a key that fails to parse
    // is cleared from this buffer too.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (!key) return base::Errorf("x509 ca key %s: %w", path, key.error());
    auto id = PublicKeyID(key->get());
    if (!id) return base::Errorf("x509 ca key %s: %w", path, id.error());
    // Two files holding the same key share one identifier; the later one replaces the earlier and
    // the table keeps a single entry.
    table[*id] = std::move(*key);
  }
  return table;
}

base::Result<SigningKey> NewServingKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return SslError("generate serving key");
  return Own(key);
}

std::string ServingCacheKey(const Resource& r) {
  std::string key = r.serving_ca ? r.serving_ca->ca_fingerprint : std::string();
  key += "|" + r.target.Addr().String() + ":" + std::to_string(r.target.Port()) + "|";
  key += base::Join(r.host_names, ",");
  return key;
}

// Needs ca_key to be the private half of the key in ca; the two are not compared here. The
// certificate is assembled field by field and signed last, because the signature covers everything
// set before it.
base::Result<SignedLeaf> SignServingCert(X509* ca, EVP_PKEY* ca_key, const SigningKey& leaf_key,
                                         base::SystemTime now, const Resource& r) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) return SslError("x509: new certificate");
  X509_set_version(cert.get(), X509_VERSION_3);

  // Serial: uniform in [0, 2^127).
  BIGNUM* serial = BN_new();
  // 127 bits fit in 16 bytes with the top bit clear, so the DER integer stays positive without an
  // extra leading zero byte.
  if (serial == nullptr || BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    BN_free(serial);
    return SslError("x509: serial number");
  }
  ASN1_INTEGER* asn_serial = BN_to_ASN1_INTEGER(serial, nullptr);
  BN_free(serial);
  X509_set_serialNumber(cert.get(), asn_serial);
  ASN1_INTEGER_free(asn_serial);

  base::SystemTime not_after = now + std::chrono::hours(24);
  const base::SystemTime ca_end = CertNotAfter(ca);
  // The leaf must not outlive its CA: if the CA ends in 5 hours, so does the leaf, not in 24.
  if (ca_end < not_after) not_after = ca_end;
  // Starting 60 seconds in the past lets a client whose clock runs slightly behind accept a leaf
  // that was just issued.
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), ToTimeT(now - std::chrono::seconds(60)));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), ToTimeT(not_after));

  X509_NAME* subject = X509_get_subject_name(cert.get());
  // A common name may have at most 64 characters and OpenSSL refuses a longer one, so the cut
  // keeps the entry addable.
  const std::string cn = base::CutText(r.name, 63);
  X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca));
  X509_set_pubkey(cert.get(), leaf_key.get());

  if (!AddExtension(cert.get(), ca, NID_key_usage, "digitalSignature", true) ||
      !AddExtension(cert.get(), ca, NID_ext_key_usage, "serverAuth")) {
    return SslError("x509: extensions");
  }
  // "keyid:always" fails when the issuer has no subject key identifier, so the extension is left
  // out for such a CA.
  if (X509_get0_subject_key_id(ca) != nullptr &&
      !AddExtension(cert.get(), ca, NID_authority_key_identifier, "keyid:always")) {
    return SslError("x509: authority key identifier");
  }

  // The names are built as structures, not as text for AddExtension, so a comma inside a name
  // stays part of that name.
  GENERAL_NAMES* sans = sk_GENERAL_NAME_new_null();
  auto add_name = [&](const std::string& name) {
    GENERAL_NAME* gn = nullptr;
    // Clients match IP addresses against iPAddress entries and not DNS ones, so a host name that
    // parses as an address gets that type. Each set0 call passes ownership on, from string to
    // name; the push then hands the name to sans.
    if (auto addr = base::Addr::Parse(name); addr.ok()) {
      ASN1_OCTET_STRING* ip = a2i_IPADDRESS(addr->String().c_str());
      if (ip != nullptr) {
        gn = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
      }
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size()));
      gn = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
    }
    if (gn != nullptr) sk_GENERAL_NAME_push(sans, gn);
  };
  if (r.host_names.empty()) {
    add_name(r.target.Addr().String());
  } else {
    for (const std::string& h : r.host_names) add_name(h);
  }
  // This encodes the list into the certificate, so sans still belongs to this function and is
  // freed on success and failure alike.
  const int san_ok =
      X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, sans, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(sans);
  if (san_ok != 1) return SslError("x509: subject alternative names");

  // X509_sign returns the signature's length, so zero means failure.
  if (X509_sign(cert.get(), ca_key, DigestFor(ca_key)) <= 0) return SslError("x509: sign");

  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return SslError("x509: marshal certificate");
  std::string der_text(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  const auto* p = reinterpret_cast<const unsigned char*>(der_text.data());
  // The leaf is parsed back from the very bytes that will be sent, so the two can't differ. This
  // has to come before der_text is moved into the chain below.
  X509* leaf = d2i_X509(nullptr, &p, len);
  if (leaf == nullptr) return SslError("x509: parse certificate");

  SignedLeaf out;
  out.cert.tls.chain_der.push_back(std::move(der_text));
  out.cert.tls.key = leaf_key;
  out.cert.leaf = std::shared_ptr<X509>(leaf, X509_free);
  out.not_after = not_after;
  return out;
}

}  // namespace corvane::pam
