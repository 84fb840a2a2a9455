#pragma once
#include <cstdint>
#include <string>

// The data-file cipher of recordings: every byte of the data file is combined (XOR) with the byte of
// the key's UTF-8 form at (file position mod key length). A reader deciphers any range by aligning the
// key to the range's first position; applying the cipher twice gives the bytes back.
//
// This is a stored format shared with playback and with the files already recorded, not a protection
// against anyone who has the file: a repeating XOR key falls to a known header (every container starts
// with known bytes). Use it to keep casual viewers out only.
//
// One thread at a time.
class CDataFileCipher {
  public:
    // Sets the key from 16-bit text (its UTF-8 bytes). An empty text turns the cipher off.
    void SetKey(const std::u16string& key);
    // Forgets the key (its bytes are overwritten first); the cipher is off.
    void Clear();
    ~CDataFileCipher() { Clear(); }

    bool IsOn() const { return !m_key.empty(); }
    int32_t GetKeyLength() const { return static_cast<int32_t>(m_key.size()); }
    int32_t GetKeyPosition() const { return m_iKeyPosition; }

    // Aligns the key to file position `position` (position mod key length). No effect while off.
    void SetPosition(int64_t position);
    // Writes `length` bytes of `input` combined with the key into `output` (which may be `input`) and
    // advances the key position by `length`. Copies unchanged while off.
    void Apply(const uint8_t* input, uint8_t* output, uint32_t length);

  private:
    std::string m_key;
    int32_t m_iKeyPosition = 0;
};
