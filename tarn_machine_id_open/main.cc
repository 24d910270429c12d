// tarn_machine_id_open: opens printed machine codes and checks them.

#include <string_view>
#include <vector>

#include "tarn_machine_id_open/open_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tarn::open_tool::Run(args);
}
