// gRPC and the generated gateway service. Include this first, before any
// header of ours: absl's legacy annotation header (pulled in by gRPC)
// defines GUARDED_BY and its kin without a guard, so it must come before
// base/thread_annotations.h, which replaces them with ours.
#pragma once

#include <grpcpp/grpcpp.h>

#include "driver/driver.grpc.pb.h"
