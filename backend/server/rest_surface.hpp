// PostgREST's remote procedures: POST /rest/v1/rpc/<name>, with PostgREST's errors.
#pragma once

#include <string>

#include "catalog.hpp"
#include "surface.hpp"

namespace zelkin::backend {

class RestSurface : public Surface {
public:
    using Surface::Surface;
    // name: the rest of the path after /rest/v1/rpc/, still percent-encoded.
    void rpc(SoupServerMessage* msg, Request req, std::string name);

private:
    Reply call_function(DbSession& s, const Request& req, const Caller& caller, const std::string& name);

    FunctionCatalog functions;
};

}  // namespace zelkin::backend
