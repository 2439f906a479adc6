// The gateway tests use the certificates every TLS test shares.
#pragma once

#include "tests/support/certs.h"

namespace gwtest {

using Certs = testsupport::Certs;

}  // namespace gwtest
