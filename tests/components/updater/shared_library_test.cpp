// Libraries opened by soname at run time, as the updater opens libcurl, libarchive and libplist.
#include "components/updater/shared_library.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

using updater::SharedLibrary;

using Length = std::size_t (*)(const char*);
using Compare = int (*)(const char*, const char*);

TEST(SharedLibrary, BoundFunctionsAreTheLibrarysOwn) {
  auto library = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(library) << library.error();
  Length length = nullptr;
  Compare compare = nullptr;
  library->bind(length, "strlen");
  library->bind(compare, "strcmp");
  ASSERT_TRUE(library->result());
  ASSERT_NE(length, nullptr);
  ASSERT_NE(compare, nullptr);
  EXPECT_EQ(length("four"), 4u);
  EXPECT_LT(compare("a", "b"), 0);
}

TEST(SharedLibrary, ALibraryThatIsNotThereIsNamedInTheError) {
  auto library = SharedLibrary::open("libvm-absent-test.so.7");
  ASSERT_FALSE(library);
  EXPECT_NE(library.error().find("libvm-absent-test.so.7"), std::string::npos) << library.error();
}

TEST(SharedLibrary, TheFirstMissingFunctionFailsTheTable) {
  auto library = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(library) << library.error();
  Length before = nullptr;
  Length missing = nullptr;
  Length after = nullptr;
  Compare also_missing = nullptr;
  library->bind(before, "strlen");
  library->bind(missing, "vm_absent_function");
  library->bind(after, "strlen");
  library->bind(also_missing, "vm_also_absent");
  auto result = library->result();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("vm_absent_function"), std::string::npos) << result.error();
  EXPECT_EQ(result.error().find("vm_also_absent"), std::string::npos) << result.error();
  EXPECT_NE(before, nullptr);
  // A table with a gap is not used, so nothing is bound after it.
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(after, nullptr);
}

}  // namespace
