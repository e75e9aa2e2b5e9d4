// The update server's answer maps onto its two records by JSON key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/engine/Log.h"
#include "platform/json/Record.h"
#include "versioning/MsgData.h"
#include "versioning/ResItem.h"
#include "versioning/UpdateData.h"

TEST(VersionRecords, UpdateDataTakesStatusAndUrlAndSkipsOtherKeys) {
    // The nested data object also has a url key. Its "x" must not replace the outer url, so only
    // top-level keys may fill the record.
    auto d = plat::json::FromJson<Game::UpdateData>(
        R"({"code":0,"ecp":0,"status":"ok","url":"http://cdn/res/","data":{"url":"x"}})");
    EXPECT_EQ(d.status, "ok");
    EXPECT_EQ(d.url, "http://cdn/res/");
    auto empty = plat::json::FromJson<Game::UpdateData>("{}");
    EXPECT_FALSE(empty.status.has_value());
    EXPECT_FALSE(empty.url.has_value());
}

TEST(VersionRecords, MsgDataDefaultsAndAWrongTypeKeepsTheDefault) {
    auto m = plat::json::FromJson<Game::MsgData>(R"({"code":7,"ecp":1,"data":"abc"})");
    EXPECT_EQ(m.code, 7);
    EXPECT_EQ(m.ecp, 1);
    // Capturing starts after the first parse, so the message found below can only come from the
    // second.
    plat::engine::ScopedLogCapture log;
    // A quoted "1" is not converted to a number: ecp stays 0 and the log names the field.
    auto odd = plat::json::FromJson<Game::MsgData>(R"({"ecp":"1"})");
    EXPECT_EQ(odd.ecp, 0);
    EXPECT_EQ(odd.code, 0);
    EXPECT_TRUE(log->ContainsSubstring("MsgData.ecp"));
}

TEST(VersionRecords, ResItemStartsAbsentAndRoundTrips) {
    Game::ResItem item;
    // This tests whether the fields are present, not what they contain.
    EXPECT_FALSE(item.res_url || item.res_path || item.res_md5);
    item.res_path = "ui/a.ab";
    item.res_md5 = "0123";
    // An absent field is written as null instead of being left out.
    EXPECT_EQ(plat::json::ToJson(item),
              R"({"res_url":null,"res_path":"ui/a.ab","res_md5":"0123"})");
    auto back = plat::json::FromJson<Game::ResItem>(plat::json::ToJson(item));
    EXPECT_EQ(back.res_path, item.res_path);
    EXPECT_EQ(back.res_md5, item.res_md5);
}
