#pragma once
#include <cstdint>
#include <string>

// Whose share of the input budget a conversation's unfinished message is taken from.
struct SInputHolder {
    // The holder's name: "user NAME" for a logged-in user, "device ID" for a logged-in device,
    // "address ADDRESS" for a peer before its login (a TCP peer's or a datagram sender's address).
    // Empty for a conversation this side opened: only the capacity bounds it.
    std::string strKey;
    // The most the holder may hold at once (with a key): what its login lets it send decides.
    int64_t llShare = 0;
    // A peer before its login: its takes also count against the strangers' part of the budget.
    bool bStranger = false;
};
