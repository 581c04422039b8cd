// The resource folder beside the shared object, as importable data packages.
#include "vonta_shared/registry.hpp"

namespace {
using vonta::Kind;
using vonta::SubmoduleDef;

vonta::Submodule resources_package{SubmoduleDef{"vonta_shared.resources", nullptr, Kind::data_package, "resources"}};
vonta::Submodule xlsx_package{SubmoduleDef{"vonta_shared.resources.xlsx", nullptr, Kind::data_package, "resources/xlsx"}};

}  // namespace
