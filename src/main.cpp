#include "src/startup.hpp"

int main() {
  velmiron_desktop::run();
}
