// The documents inside the gateway's messages: the result envelope of
// every stream reply, the proxy headers and the records of the platform's
// answers. Pure functions, no I/O.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/value.h"
#include "json/json.h"
#include "sdk/driver/app.h"

namespace gateway {

// {"code":200,"error":"","result":<result>} on success, {"code":400,
// "error":<text>,"result":null} on failure. A result without a JSON form
// (a NaN float) is a failure too: the gateway must get a document.
std::string Envelope(const base::Value& result, const base::Error& err);
// The schema text travels as a JSON string.
std::string SchemaEnvelope(const std::string& schema, const base::Error& err);

// The proxy headers: a JSON object of header name to list of values (null
// for none).
base::Error DecodeHeader(base::BytesView headers, driver::Driver::Header& out);

// A record the platform answered, as a field map: an object, or null for
// none.
base::Error DecodeMap(base::BytesView text, base::Map& out);

}  // namespace gateway
