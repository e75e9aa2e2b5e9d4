/*
 * Checks the values that carry arguments and results across the Java bridge, without using a VM.
 * The table sends argument lists and a result type through MethodSignature and compares the JNI
 * descriptor that comes back: the kind an argument was built from picks its letter, and its value
 * plays no part. The other tests and the static_asserts fix which C++ types can become an
 * argument, how a result value maps to its type, and what text an error carries.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "platform/java/JavaValue.h"

namespace plat::java {
namespace {

struct SignatureCase {
    JavaArgs args;
    JavaType result;
    std::string signature;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SignatureCase. Failures then show the signature instead of raw bytes.
void PrintTo(const SignatureCase& c, std::ostream* os) {
    *os << c.signature;
}

class MethodSignatureTest : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(MethodSignatureTest, ComesFromArgumentKindsAndResultType) {
    EXPECT_EQ(MethodSignature(GetParam().args, GetParam().result), GetParam().signature);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MethodSignatureTest,
    ::testing::Values(SignatureCase{{}, JavaType::Void, "()V"},
                      SignatureCase{{}, JavaType::Int, "()I"},
                      SignatureCase{{}, JavaType::Bool, "()Z"},
                      SignatureCase{
                          {"a"}, JavaType::String, "(Ljava/lang/String;)Ljava/lang/String;"},
                      SignatureCase{{int32_t{7}}, JavaType::Void, "(I)V"},
                      SignatureCase{{true}, JavaType::Bool, "(Z)Z"},
                      SignatureCase{{"t", "u", int32_t{2}, "x"},
                                    JavaType::Void,
                                    "(Ljava/lang/String;Ljava/lang/String;ILjava/lang/String;)V"},
                      SignatureCase{{std::string("s"), int32_t{-1}, false},
                                    JavaType::String,
                                    "(Ljava/lang/String;IZ)Ljava/lang/String;"}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores. "(I)V" at index 4 becomes
        // "_I_V_4"; the index keeps names apart when two signatures flatten to the same text.
        std::string name;
        for (char c : info.param.signature)
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name + "_" + std::to_string(info.index);
    });

TEST(JavaArgTest, KeepsTheKindItWasBuiltFrom) {
    // A string literal also converts to bool by a standard conversion, so this would catch "0"
    // ending up as a flag.
    JavaArg text("0");
    JavaArg number(int32_t{0});
    JavaArg flag(false);
    EXPECT_TRUE(text.isText());
    EXPECT_EQ(text.text(), "0");
    EXPECT_TRUE(number.isInt());
    EXPECT_EQ(number.number(), 0);
    EXPECT_TRUE(flag.isBool());
    EXPECT_FALSE(flag.flag());
    // Same printed digit, different kinds: not equal.
    EXPECT_NE(text, number);
    EXPECT_NE(number, flag);
    EXPECT_THROW(text.number(), std::bad_variant_access);
}

// A 64-bit integer has no constructor: it must be turned into text first.
static_assert(!std::is_constructible_v<JavaArg, int64_t>);
static_assert(!std::is_constructible_v<JavaArg, double>);
static_assert(std::is_constructible_v<JavaArg, int32_t>);
static_assert(std::is_constructible_v<JavaArg, bool>);

TEST(JavaValueTest, TypeOfNamesTheAlternative) {
    EXPECT_EQ(TypeOf(JavaValue{}), JavaType::Void);
    EXPECT_EQ(TypeOf(JavaValue{true}), JavaType::Bool);
    EXPECT_EQ(TypeOf(JavaValue{int32_t{3}}), JavaType::Int);
    // An absent text is still a String result; it must not be taken for Void.
    EXPECT_EQ(TypeOf(JavaValue{std::optional<std::string>{}}), JavaType::String);
}

TEST(JavaErrorTest, NamesClassMethodAndJavaMessage) {
    JavaError e("com.android.UnityInteractHelper", "getNgister",
                "java.lang.IllegalStateException: no key",
                "(Ljava/lang/String;)Ljava/lang/String;");
    EXPECT_EQ(e.className(), "com.android.UnityInteractHelper");
    EXPECT_EQ(e.method(), "getNgister");
    EXPECT_EQ(e.javaMessage(), "java.lang.IllegalStateException: no key");
    std::string what = e.what();
    EXPECT_NE(what.find("com.android.UnityInteractHelper.getNgister"), std::string::npos) << what;
    EXPECT_NE(what.find("java.lang.IllegalStateException: no key"), std::string::npos) << what;
}

}  // namespace
}  // namespace plat::java
