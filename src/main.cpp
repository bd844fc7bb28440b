#include "src/lib.hpp"

int main() {
  velmiron_desktop::run();
}
