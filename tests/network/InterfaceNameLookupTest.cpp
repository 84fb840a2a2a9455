/*
 * Checks that looking up an interface name through a provider gives the index of the first exact
 * match, or -1 when there is none. The fake's address table is filled and Update() called before
 * the list is fetched, and hits are judged by the list's own entries, not by fixed indexes.
 */
#include "network/InterfaceNameLookup.h"

#include <gtest/gtest.h>

#include "doubles/FakeNetworkProvider.h"

TEST(InterfaceNameLookupTest, FindsTheFirstEntryWithExactlyThatName) {
    FakeNetworkProvider provider;
    provider.interfaces->addresses = {{u"lo", "127.0.0.1"}, {u"eth9", "10.9.0.1"}, {u"eth9", "10.9.0.2"},
                                      {u"wlan9", "10.9.1.1"}};
    provider.interfaces->Update();
    INetworkInterfaces* list = provider.GetNetworkInterfaces();
    ASSERT_EQ(4, list->GetCount());

    struct Case {
        const char16_t* name;
        bool found;
    };
    const Case cases[] = {
        {u"lo", true}, {u"eth9", true}, {u"wlan9", true},
        {u"ETH9", false},   // names are compared exactly
        {u"eth", false},    // a prefix is not the name
        {u"eth90", false},  // nor is a longer name
        {u"", false},
    };
    for (const Case& c : cases) {
        const int32_t index = FindStringInStringList(&provider, c.name);
        if (!c.found) {
            EXPECT_EQ(-1, index);
            continue;
        }
        // A wrong miss ends the test here, before -1 can be used as an index.
        ASSERT_GE(index, 0);
        EXPECT_EQ(std::u16string(c.name), std::u16string(list->GetEntry(index)->m_wszName));
        // "eth9" is listed twice: returning the later one fails here, since an earlier entry has
        // the same name.
        for (int32_t earlier = 0; earlier < index; ++earlier) {
            EXPECT_NE(std::u16string(c.name), std::u16string(list->GetEntry(earlier)->m_wszName));
        }
    }
}

TEST(InterfaceNameLookupTest, NoProviderNoListOrAnEmptyListFindsNothing) {
    EXPECT_EQ(-1, FindStringInStringList(nullptr, u"lo"));
    FakeNetworkProvider withoutList(false);
    EXPECT_EQ(-1, FindStringInStringList(&withoutList, u"lo"));
    FakeNetworkProvider emptyList;
    EXPECT_EQ(-1, FindStringInStringList(&emptyList, u"lo"));
    EXPECT_EQ(-1, FindStringInStringList(&emptyList, nullptr));
}
