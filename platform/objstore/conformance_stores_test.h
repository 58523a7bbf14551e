#pragma once

// The stores the conformance suite runs over, each made fresh for one test. Cloud stores
// point at emulators or doubles started once per test process on 127.0.0.1.

#include <functional>
#include <string>
#include <vector>

#include "platform/objstore/conformance_suite_testing.h"

namespace objstore {

std::vector<std::string> conformance_store_names();
MadeStore make_conformance_store(const std::string& name);

}  // namespace objstore
