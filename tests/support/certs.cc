/*
 * Builds the PEM files by running openssl through the shell, one command at a time. The shared
 * accessor triggers a single build, which makes the CA first, then the leaf certificates signed
 * from its files, then the unrelated CA. Every step works in one directory and finds earlier
 * results by file name. The first failing command stops the chain, and its message travels back in
 * the returned struct.
 */
#include "tests/support/certs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/servers.h"

namespace testsupport {

namespace {

// Runs one openssl command in `dir`; its output goes to a log beside.
bool OpenSSL(const std::string& dir, const std::string& args, std::string& error) {
  // Only `dir` is quoted here, so `args` must bring its own shell quoting, as the -subj values do.
  const std::string cmd = "cd '" + dir + "' && openssl " + args + " >>openssl.log 2>&1";
  if (std::system(cmd.c_str()) == 0) return true;
  error = "openssl " + args + " failed; see " + dir + "/openssl.log";
  ADD_FAILURE() << error;
  return false;
}

// P-256 keys: quick to make, and every broker here takes them.
const char kNewKey[] = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

bool MakeCA(const std::string& dir, const std::string& name, const std::string& cn, std::string& error) {
  return OpenSSL(dir, "req -x509 " + std::string(kNewKey) + " -keyout " + name + ".key -out " + name +
                          ".pem -days 3650 -subj '/CN=" + cn +
                          "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                 error);
}

bool MakeSigned(const std::string& dir, const std::string& name, const std::string& cn, const std::string& ext,
                std::string& error) {
  // The temporary stream is closed at the end of this statement, so the extensions are on disk
  // before openssl reads them.
  std::ofstream(dir + "/" + name + ".ext") << ext;
  // Needs ca.pem and ca.key in `dir`. The request carries just the key and name; the extensions
  // are added at signing.
  return OpenSSL(dir, "req " + std::string(kNewKey) + " -keyout " + name + ".key -out " + name + ".csr -subj '/CN=" +
                          cn + "'",
                 error) &&
         OpenSSL(dir, "x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -out " +
                          name + ".pem -extfile " + name + ".ext",
                 error);
}

Certs Make() {
  const std::string dir = TempDir() + "/certs";
  std::filesystem::create_directories(dir);
  // Readable by brokers that drop their privileges (mosquitto started as
  // root runs as its own user).
  std::filesystem::permissions(TempDir(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  // Positional initialisation: the order must follow the fields of Certs, with `error` last and
  // empty.
  Certs c{dir + "/ca.pem",     dir + "/ca.key",     dir + "/server.pem", dir + "/server.key",
          dir + "/client.pem", dir + "/client.key", dir + "/other.pem",  dir + "/named.pem",
          dir + "/named.key",  ""};
  std::string& e = c.error;
  const bool ok =
      MakeCA(dir, "ca", "gbt test CA", e) &&
      MakeSigned(dir, "server", "localhost",
                 "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n",
                 e) &&
      MakeSigned(dir, "client", Certs::kClientName, "extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n", e) &&
      MakeSigned(dir, "named", Certs::kOtherName,
                 std::string("subjectAltName=DNS:") + Certs::kOtherName +
                     "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n",
                 e) &&
      MakeCA(dir, "other", "gbt unrelated CA", e);
  if (ok) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      // Sets mode 0644 exactly, on the keys too, so that a broker running as another user can read
      // them.
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                 std::filesystem::perms::group_read |
                                                 std::filesystem::perms::others_read);
    }
  }
  return c;
}

}  // namespace

const Certs& Certs::Shared() {
  // A failed build is kept as well: later calls return the same paths and error without running
  // openssl again.
  static const Certs certs = Make();
  return certs;
}

const Certs& TestCerts() { return Certs::Shared(); }

}  // namespace testsupport
