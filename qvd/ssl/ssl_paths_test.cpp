// The loader's directory texts: the lexical normal form of QV_LIB, the
// bounded join, the program's directory.
#include "ssl_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::ssl {
namespace {

TEST(SslPaths, NormalFormIsLexical) {
  // In "/bin/../../../lib" the first ".." removes "bin" and the other two are dropped at the root.
  // In "a/b/../../.." two cancel the names and the third, having nothing left to remove, is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/vexa/bin/../lib", "/opt/vexa/lib"},
      {"/opt//vexa/./bin/../lib/", "/opt/vexa/lib"},
      {"/no/such/dir/../lib", "/no/such/lib"},
      {"/../lib", "/lib"},
      {"/bin/../../../lib", "/lib"},
      {"./../lib", "../lib"},
      {"../../lib", "../../lib"},
      {"a/b/../../..", ".."},
      {"a/..", "."},
      {"/", "/"},
  };
  for (const auto& [path, normal] : cases) {
    std::string result;
    ASSERT_TRUE(normalPath(path, &result)) << path;
    EXPECT_EQ(result, normal) << path;
  }
  // A refused path must leave the caller's string as it was.
  std::string untouched = "kept";
  EXPECT_FALSE(normalPath("", &untouched));
  EXPECT_EQ(untouched, "kept");
}

TEST(SslPaths, JoinIsCutToTheBuffer) {
  EXPECT_EQ(boundedJoin("/opt/bin", "../lib", kSslPathBuffer), "/opt/bin/../lib");
  // 507 characters, a slash and the 6 of "../lib" make 514. The cut to 511 leaves room for 4 after
  // the directory: "/../".
  const std::string longDirectory(kSslPathBuffer - 5, 'd');
  const std::string joined = boundedJoin(longDirectory, "../lib", kSslPathBuffer);
  EXPECT_EQ(joined.size(), kSslPathBuffer - 1);
  EXPECT_EQ(joined, longDirectory + "/../");
}

TEST(SslPaths, TheProgramDirectoryIsWhereTheTestRuns) {
  char buffer[kSslPathBuffer];
  const std::string directory = programDirectory(buffer, sizeof buffer);
  EXPECT_EQ(directory, std::string(VEXA_SSL_LINKS_DIR));
  // readlink fills all 4 bytes, and a length equal to the size counts as not fitting.
  char tiny[4];
  EXPECT_EQ(programDirectory(tiny, sizeof tiny), ".") << "a path that does not fit";
}

}  // namespace
}  // namespace vexa::ssl
