// gateway-sim: a stand-in for the platform's driver gateway, to run the
// service without the platform. Serves the gateway service on a local port,
// configures every driver that connects with an instance document, sends
// the requests typed on standard input and prints everything it receives
// as one JSON line each.
#include "tools/gateway-sim/sim.h"  // first: it brings gRPC

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "base/mutex.h"

namespace {

// The footer of the --help text. The commands it lists are carried out by Gateway::Execute, so a
// change to them there has to be repeated here by hand.
const char kExample[] = R"(
Commands on standard input, one per line:
  run TABLE DEVICE SERIAL JSON       run request (the command document)
  writetag TABLE DEVICE SERIAL JSON  write-tag request
  batchrun TABLE ID,ID SERIAL JSON   batch-run request
  schema                             schema request
  start FILE                         start request with this instance document (kept for new drivers)
  debug TEXT                         debug request
  httpproxy TYPE HEADERS|- DATA      HTTP-proxy request (HEADERS: JSON object without blanks)
  health serving|unknown|status-unknown|not-serving|silent
                                     what health checks answer from now on (unknown: SERVICE_UNKNOWN;
                                     silent: no answer)
  close-streams                      end every open stream
Requests go to every open stream of their kind. Every stream opening and
end, request sent, reply and platform call received is printed as a JSON
line; byte fields holding JSON are shown decoded.

Example session (gbt26875d with server.port 9000 and driverGrpc.port 9224):
  $ gateway-sim --port 9224 --instance tools/gateway-sim/sample-instance.json
  {"event":"listening","port":9224}
  ... gbt26875d connects: seven "open" lines, the start request and its reply
  {"event":"request","call":"StartStream","request":"r-1"}
  {"call":"StartStream","request":"r-1","message":{"code":200,"error":"","result":null}}
  ... $ uitd-sim --port 9000 --address 0A0B0C0D0E0F --type 24   (an operation record)
  {"call":"Event","project":"default","data":{"table":"t-fire","id":"uitd-1",...},"status":true}
  ... $ uitd-sim --port 9000 --address 0A0B0C0D0E0F --type 21 --respond
  run t-fire uitd-1 sn-1 {"name":"读用户信息传输装置系统时间","params":{"读用户信息传输装置系统时间":{}}}
  {"event":"request","call":"RunStream","request":"r-2"}
  {"call":"CommandLog","project":"default","data":{"serialNo":"sn-1","status":"Success",...},"status":true}
  {"call":"RunStream","request":"r-2","message":{"code":200,"error":"","result":null}}
  health unknown
  ... the service drops the connection and connects again after driverGrpc.waitTime

Over TLS (the service with driverGrpc.tls.enable and caFile; certFile and
keyFile when the stand-in asks for a client certificate):
  $ gateway-sim --port 9224 --tls-cert server.pem --tls-key server.key --tls-client-ca ca.pem
  {"event":"listening","port":9224,"tls":true}
  ... each "open" line then names the driver's certificate: "client":"<its common name>"
)";

base::Mutex outMu;  // one whole line at a time

// Serves both main and the gateway, which gets it as its output callback. The lock spans text,
// newline and flush, so lines from different threads cannot mix and each stays one parsable JSON
// document.
void Print(const std::string& line) {
  base::MutexLock lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Into a file or pipe stdout is fully buffered: without the flush, a test polling the output
  // would not see the event until much later.
  std::fflush(stdout);
}

}  // namespace

// The main thread sets up the gateway and then feeds it standard input, while a second thread
// waits for the signal that ends the process. An unreadable instance file or a failed Listen gives
// status 1, a signal 0.
int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 9224;
  std::string instanceFile;
  gatewaysim::ListenOptions listen;
  CLI::App app{"gateway-sim: a stand-in for the platform's driver gateway"};
  app.add_option("--host", host, "listen address")->capture_default_str();
  app.add_option("--port", port, "listen port (0: pick a free one and print it)")->capture_default_str();
  app.add_option("--instance", instanceFile, "instance document sent to every driver whose start stream opens");
  CLI::Option* cert =
      app.add_option("--tls-cert", listen.tlsCert, "serve TLS with this certificate (PEM)")->type_name("FILE");
  CLI::Option* key =
      app.add_option("--tls-key", listen.tlsKey, "the certificate's private key (PEM)")->type_name("FILE");
  CLI::Option* clientCA = app.add_option(
      "--tls-client-ca", listen.tlsClientCA,
      "require a client certificate signed by this CA (PEM) and refuse drivers without one")
      ->type_name("FILE");
  // Certificate and key are accepted only as a pair. The client CA needs the certificate and
  // through it the key, so --tls-client-ca alone already fails in CLI11_PARSE.
  cert->needs(key);
  key->needs(cert);
  clientCA->needs(cert);
  app.footer(kExample);
  CLI11_PARSE(app, argc, argv);

  std::string instance;
  // Read before Listen, so a bad path ends the program before any port is opened. Without the
  // option the text stays empty and is still handed to SetInstance.
  if (!instanceFile.empty()) {
    std::ifstream f(instanceFile, std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "gateway-sim: cannot read %s\n", instanceFile.c_str());
      return 1;
    }
    std::ostringstream s;
    s << f.rdbuf();
    instance = s.str();
  }

  // The signal is taken by one thread; gRPC's threads inherit the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Has to stay ahead of the gateway and the signal thread: a thread created earlier would keep
  // both signals unblocked, and their default action could end the process without Shutdown.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  gatewaysim::Gateway gw(Print);
  gw.SetInstance(instance);
  if (base::Error err = gw.Listen(host, port, listen)) {
    std::fprintf(stderr, "gateway-sim: %s\n", err.Message().c_str());
    return 1;
  }
  // Printed only after Listen succeeded, with the port taken from the gateway and not from the
  // option: with --port 0 this line is how a caller learns it. WaitListening in the test support
  // looks for this event and reads its port.
  Print("{\"event\":\"listening\",\"port\":" + std::to_string(gw.port()) +
        (listen.tlsCert.empty() ? "" : ",\"tls\":true") + "}");

  // Borrows gw and set from main's frame. That holds because main waits in join, and this thread
  // ends the whole process instead of returning.
  std::thread signals([&gw, &set] {
    int sig = 0;
    // sigwait returns 0 once it has taken a signal and an error number otherwise, so only a failed
    // wait is repeated.
    while (sigwait(&set, &sig) != 0) {
    }
    // Shutdown comes first so that lines printed during it still reach the output.
    gw.Shutdown();
    std::fflush(stdout);
    // Ends the process without running destructors, as main may still be blocked in getline or
    // busy in Execute.
    std::_Exit(0);
  });
  // Commands run one after another on this thread: the next line is read once Execute has
  // returned. A last line without a newline is still carried out.
  for (std::string line; std::getline(std::cin, line);) gw.Execute(line);
  // Standard input may end (a background run): the stand-in goes on
  // serving until a signal.
  signals.join();
  std::_Exit(0);
}
