// A small catalogue for the page tests: settings loaded from a scratch folder, records written
// as a real "database.dat" and loaded, so folder counts and folder list are the loader's own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "webapp/page.h"

namespace lum::test {

// A catalogue record: path, then the given values of fields 1..n, then empty fields up to 48.
std::string MakeRecord(const std::string& path, const std::vector<std::string>& fields = {});
// A record with a title (field 4), keywords (5) and ranking (6).
std::string TaggedRecord(const std::string& path, const std::string& title,
                         const std::string& keywords, const std::string& ranking = "");

class PageTest : public ::testing::Test {
protected:
    PageTest();
    ~PageTest() override;
    void SetUp() override;
    void TearDown() override;

    // Replaces the catalogue with these records (image folder "D:/Photos/").
    void LoadRecords(const std::vector<std::string>& records);

    // The whole answer of DoPage for a query and a cookie text.
    std::string Page(const std::string& query, const std::string& cookie = "");

    // The frame head and the opening lines of an XML page with this root and state.
    static std::string Head(const std::string& root, const std::string& state);
    // The state text of a query holding only these values (others empty), in page form.
    static std::string State(const std::string& c, const std::string& d = "");

    struct Scratch;
    std::unique_ptr<Scratch> scratch_;
};

}  // namespace lum::test
