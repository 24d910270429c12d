// tarn_machine_registry: the receiving side's registry of machines.

#include <string_view>
#include <vector>

#include "tarn_machine_registry/run.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tarn::registry_tool::Run(args);
}
