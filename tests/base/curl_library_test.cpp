// libcurl is opened on first use: the process's table, and the sentence a missing library gives.

#include <gtest/gtest.h>

#include "base/curl_library.h"

namespace rorer_edazuri {
namespace {

TEST(CurlLibrary, TheProcessTableIsOpenedOnceAndWorks) {
  auto first = base::curl_library();
  // A failed result holds no table, so this must stop the test before the pointer is dereferenced
  // below.
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = base::curl_library();
  ASSERT_TRUE(second.ok());
  // The pointers are compared, not the contents: both calls must hand out the same table.
  EXPECT_EQ(*first, *second);
  const base::CurlLibrary& curl = **first;
  CURL* handle = curl.easy_init();
  ASSERT_NE(handle, nullptr);
  // Setting the URL starts no transfer, so nothing has to listen on that port.
  EXPECT_EQ(curl.easy_setopt(handle, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
  curl.easy_cleanup(handle);
  EXPECT_STREQ(curl.easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
}

TEST(CurlLibrary, AMissingLibraryIsASentenceNamingThePackage) {
  // The name matches no installed library, so loading fails on machines that do have libcurl, too.
  auto opened = base::open_curl_library("libbrix-no-such-curl.so.4");
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().find("libbrix-no-such-curl.so.4 could not be loaded"), std::string::npos) << opened.error();
  EXPECT_NE(opened.error().find("install the libcurl4 package"), std::string::npos) << opened.error();
}

}  // namespace
}  // namespace rorer_edazuri
