/*
 * Stores, reads and deletes secrets in the desktop keyring through libsecret's blocking calls.
 * Each operation connects, builds an attribute table from service and account, and makes its call
 * with the schema of the chosen store; Add first goes through Read to detect an existing item.
 * Failures reported as a GError pass through FromError, which also frees it. No state is kept in
 * the class between calls.
 */
#include "app/auth/secret_service_backend.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace corvane::app::auth {
namespace {

// With SECRET_SCHEMA_NONE libsecret matches the schema name as well as the attributes, which keeps
// the two stores apart although their attributes are the same. Changing a name would leave items
// stored under the old one unfound. The null name ends each attribute list. The schemas are
// static, so the returned pointer stays valid.
const SecretSchema* Schema(SecretStore store) {
  static const SecretSchema kDataProtection = {"net.corvane.Corvane.Token",
                                               SECRET_SCHEMA_NONE,
                                               {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                                {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                                {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                               0,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               nullptr};
  static const SecretSchema kLegacy = {"net.corvane.Corvane.LegacyToken",
                                       SECRET_SCHEMA_NONE,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return store == SecretStore::kDataProtection ? &kDataProtection : &kLegacy;
}

// The attributes of one item; the table borrows the strings.
GHashTable* Attributes(const std::string& service, const std::string& account) {
  // Created without destroy functions, so releasing the table frees neither keys nor values. That
  // is why the casts from const do no harm, and why service and account must outlive the table;
  // the callers pass their own parameters, which do.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return attrs;
}

// What a failed call means to the store: the service missing from the bus, the bus itself
// missing, or a collection nobody unlocked make the keyring unavailable.
SecretResult FromError(GError* error) {
  // Takes ownership of error, which must not be null or used afterwards; the code is copied out
  // before the free.
  SecretResult r;
  r.code = error->code;
  // Error codes are numbered separately in each domain, so the domain has to be compared before a
  // code means anything. Other SECRET_ERROR codes, such as a protocol error, end up as kFailure.
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
      (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)) {
    r.status = SecretStatus::kUnavailable;
  } else {
    r.status = SecretStatus::kFailure;
  }
  g_error_free(error);
  return r;
}

struct AttrsDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttrsPtr = std::unique_ptr<GHashTable, AttrsDeleter>;

struct ServiceDeleter {
  // Gives back only the reference Connect obtained; libsecret may share the same proxy object with
  // other callers.
  void operator()(SecretService* s) const { g_object_unref(s); }
};
using ServicePtr = std::unique_ptr<SecretService, ServiceDeleter>;

// The Secret Service on the session bus itself, never libsecret's choice of backend: its
// password calls follow SECRET_BACKEND, and "file" would put the tokens in a file under the
// data folder, also when no Secret Service runs.
ServicePtr Connect(GError** error) {
  // SECRET_SERVICE_OPEN_SESSION sets up the session for transferring secrets during the connect,
  // so a failure there shows up here and not in the later call.
  return ServicePtr(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error));
}

}  // namespace

SecretResult SecretServiceBackend::Add(SecretStore store, const std::string& service,
                                       const std::string& account, std::string_view value) {
  // The Secret Service replaces an item of the same attributes; the store wants to be told.
  SecretResult existing = Read(store, service, account);
  if (existing.status == SecretStatus::kSuccess) return {SecretStatus::kDuplicate, 0, {}};
  // Only kNotFound lets the add go on. Any other status, such as kUnavailable for a locked
  // collection, is returned with its own code, since it does not tell whether the item exists.
  if (existing.status != SecretStatus::kNotFound) return existing;
  GError* error = nullptr;
  ServicePtr secrets = Connect(&error);
  // A code of -1 marks a failure for which libsecret set no GError, so there was nothing to
  // convert.
  if (!secrets) return error ? FromError(error) : SecretResult{SecretStatus::kUnavailable, -1, {}};
  AttrsPtr attrs(Attributes(service, account));
  // The length is passed explicitly, so a value with zero bytes inside is kept whole. libsecret
  // copies the bytes.
  SecretValue* secret =
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  // The label is the text keyring tools display; lookups go by schema and attributes, not by it.
  const std::string label = service + " " + account;
  const gboolean ok =
      secret_service_store_sync(secrets.get(), Schema(store), attrs.get(),
                                SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr, &error);
  // Released before the result is examined, so both outcomes drop the reference.
  secret_value_unref(secret);
  if (!ok) return error ? FromError(error) : SecretResult{SecretStatus::kFailure, -1, {}};
  return {};
}

SecretResult SecretServiceBackend::Read(SecretStore store, const std::string& service,
                                        const std::string& account) {
  GError* error = nullptr;
  ServicePtr secrets = Connect(&error);
  if (!secrets) return error ? FromError(error) : SecretResult{SecretStatus::kUnavailable, -1, {}};
  AttrsPtr attrs(Attributes(service, account));
  SecretValue* secret =
      secret_service_lookup_sync(secrets.get(), Schema(store), attrs.get(), nullptr, &error);
  // The error must be checked first: a null secret comes back both for a failed lookup and for a
  // missing item, and only an unset error makes it kNotFound.
  if (error) {
    if (secret) secret_value_unref(secret);
    return FromError(error);
  }
  if (!secret) return {SecretStatus::kNotFound, 0, {}};
  gsize length = 0;
  const gchar* bytes = secret_value_get(secret, &length);
  // The bytes belong to the secret, so they are copied out, by length and not up to a zero byte,
  // before the reference is dropped.
  SecretResult r{SecretStatus::kSuccess, 0, std::string(bytes, length)};
  secret_value_unref(secret);
  return r;
}

SecretResult SecretServiceBackend::Delete(SecretStore store, const std::string& service,
                                          const std::string& account) {
  GError* error = nullptr;
  ServicePtr secrets = Connect(&error);
  if (!secrets) return error ? FromError(error) : SecretResult{SecretStatus::kUnavailable, -1, {}};
  AttrsPtr attrs(Attributes(service, account));
  const gboolean removed =
      secret_service_clear_sync(secrets.get(), Schema(store), attrs.get(), nullptr, &error);
  // A false result means either a failure or that nothing matched; the error tells them apart, so
  // it is tested before removed.
  if (error) return FromError(error);
  if (!removed) return {SecretStatus::kNotFound, 0, {}};
  return {};
}

}  // namespace corvane::app::auth
