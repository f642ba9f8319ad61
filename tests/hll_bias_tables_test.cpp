// The bias-correction tables the estimator uses are exactly the published
// data of data/hllpp_bias_tables.json: same lengths, every value equal.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "metrics/st_hyperloglog.h"

namespace {

// Checks the bias tables twice: one test walks the JSON file's arrays against the compiled-in
// tables, the other compares them with literals written here, so a wrong value shared by file and
// tables can still be caught where a literal covers it.
nlohmann::json load_data() {
    std::ifstream in(TALLIX_HLLPP_DATA);
    EXPECT_TRUE(in.good()) << TALLIX_HLLPP_DATA;
    return nlohmann::json::parse(in);
}

TEST(HllBiasTables, EqualTheDataFileValueForValue) {
    const nlohmann::json data = load_data();
    for (unsigned p = tx::hll_min_precision; p <= tx::hll_max_precision; ++p) {
        const std::string key = std::to_string(p);
        const auto& raw = data.at("raw_estimate").at(key);
        const auto& bias = data.at("bias").at(key);
        const tx::hll_bias_data t = tx::hll_bias_tables(p);
        // Fatal, because the loop below indexes both tables up to the file's length.
        ASSERT_EQ(t.raw_estimate.size(), raw.size()) << "p=" << p;
        ASSERT_EQ(t.bias.size(), bias.size()) << "p=" << p;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Exact equality on doubles, with no tolerance: even a last-bit difference fails.
            EXPECT_EQ(t.raw_estimate[i], raw[i].get<double>()) << "p=" << p << " i=" << i;
            EXPECT_EQ(t.bias[i], bias[i].get<double>()) << "p=" << p << " i=" << i;
        }
    }
    // The loop looks up its own precisions only, so the key count is what reveals extra ones in
    // the file.
    EXPECT_EQ(data.at("raw_estimate").size(), 15u);
    EXPECT_EQ(data.at("bias").size(), 15u);
}

TEST(HllBiasTables, AreThePublishedHyperLogLogPlusPlusData) {
    struct length_case {
        unsigned p;
        std::size_t length;
    };
    const length_case lengths[] = {{4, 79},   {5, 159},  {6, 200},  {7, 200},  {8, 200},
                                   {9, 201},  {10, 200}, {11, 201}, {12, 201}, {13, 200},
                                   {14, 201}, {15, 201}, {16, 200}, {17, 201}, {18, 200}};
    for (const auto& c : lengths) EXPECT_EQ(tx::hll_bias_tables(c.p).raw_estimate.size(), c.length) << c.p;

    const tx::hll_bias_data p4 = tx::hll_bias_tables(4);
    EXPECT_EQ(p4.raw_estimate[0], 11.0);
    EXPECT_EQ(p4.raw_estimate[1], 11.717);
    EXPECT_EQ(p4.raw_estimate[2], 12.207);
    EXPECT_EQ(p4.raw_estimate[3], 12.7896);
    EXPECT_EQ(p4.raw_estimate.back(), 77.2394);
    // Raw estimate minus bias gives the cardinality behind an entry: 11.0 - 10.0 = 1, 11.717 -
    // 9.717 = 2, and for the last 77.2394 + 1.7606 = 79.
    EXPECT_EQ(p4.bias[0], 10.0);
    EXPECT_EQ(p4.bias[1], 9.717);
    EXPECT_EQ(p4.bias[2], 9.207);
    EXPECT_EQ(p4.bias[3], 8.7896);
    EXPECT_EQ(p4.bias.back(), -1.7606);
    EXPECT_EQ(tx::hll_bias_tables(18).raw_estimate[0], 189084.0);
    EXPECT_EQ(tx::hll_bias_tables(18).raw_estimate[1], 192250.913);

    // Precisions just outside 4 to 18 yield empty tables.
    EXPECT_TRUE(tx::hll_bias_tables(3).raw_estimate.empty());
    EXPECT_TRUE(tx::hll_bias_tables(19).bias.empty());
}

}  // namespace
