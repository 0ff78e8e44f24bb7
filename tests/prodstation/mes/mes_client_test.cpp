// The station's MES client against the tests' real MES: what each answer
// means for the record, and what it sends.
#include <gtest/gtest.h>

#include "mes/mes_client.h"
#include "mes_server.h"

namespace {

using prodstation::mes_answer;

TEST(MesClient, EachAnswerTakesRefusesOrRetriesTheRecord) {
    mestest::mes_server mes;
    std::string error;
    ASSERT_TRUE(mes.start(error)) << error;
    prodstation::mes_url url;
    ASSERT_TRUE(prodstation::parse_mes_url(mes.url(), url, error)) << error;
    prodstation::mes_settings settings;
    settings.token = "t0ken";
    settings.timeout_s = 5;
    prodstation::mes_client client(url, settings);
    using kind = mes_answer::kind;
    // A 4xx about the endpoint or its credentials (a token that expired, a
    // wrong path) would refuse every record: those are tried again.
    const std::vector<std::pair<int, kind>> cases = {
        {200, kind::taken},    {201, kind::taken},    {204, kind::taken},    {400, kind::rejected},
        {409, kind::rejected}, {422, kind::rejected}, {401, kind::failed},   {403, kind::failed},
        {404, kind::failed},   {408, kind::failed},   {429, kind::failed},   {500, kind::failed},
        {503, kind::failed},   {301, kind::failed},
    };
    for (const auto& [status, expected] : cases) {
        mes.answer_with(status);
        const mes_answer a = client.post("k" + std::to_string(status), "{\"n\":1}");
        EXPECT_EQ(a.what, expected) << status << ": " << a.why;
        EXPECT_EQ(a.status, status);
    }
    const auto sent = mes.requests();
    ASSERT_EQ(sent.size(), cases.size());
    EXPECT_EQ(sent[0].key, "k200");
    EXPECT_EQ(sent[0].authorization, "Bearer t0ken");
    EXPECT_EQ(sent[0].body, nlohmann::json({{"n", 1}}));
}

}  // namespace
