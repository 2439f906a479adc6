// What every gRPC client of ours needs (the gateway link, the election's
// link to etcd): the transport's TLS as its settings ask for it, and the
// text of a failed call.
#pragma once

// gRPC first: absl's legacy annotation header (pulled in by gRPC) defines
// GUARDED_BY and its kin without a guard, so it must come before
// base/thread_annotations.h, which replaces them with ours.
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace rpc {

// Code names as gRPC's clients log them ("Canceled", "DeadlineExceeded", ...).
const char* CodeName(grpc::StatusCode code);
// "rpc error: code = Unavailable desc = ...".
std::string StatusText(const grpc::Status& status);

// The TLS settings of one link.
struct TlsFiles {
  bool enable = false;
  std::string caFile, certFile, keyFile, serverName;
};

// The transport of a new channel: plaintext when TLS is off, otherwise TLS
// with the CA (the system's roots when none), the client certificate and
// key when given, and the name to check when it differs from the host (set
// on `args`). A file that cannot be read, holds no usable certificate or
// key, or a key that does not belong to its certificate, is refused here,
// naming the setting: gRPC itself would take an empty CA for "the system's
// roots" and fail every call on a file it cannot load with nothing but
// "empty address list". Errors read "<context>: <setting>.caFile=... ...".
base::Error TransportCredentials(const TlsFiles& tls, const std::string& context, const std::string& setting,
                                 grpc::ChannelArguments& args, std::shared_ptr<grpc::ChannelCredentials>& creds);

}  // namespace rpc
