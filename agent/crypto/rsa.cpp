#include "agent/crypto/rsa.h"

#include <cstring>

#include "agent/crypto/bignum.h"
#include "agent/crypto/der.h"
#include "agent/crypto/des.h"
#include "agent/crypto/rsa_internal.h"
#include "agent/crypto/sha.h"
#include "agent/crypto/wipe.h"

namespace nobrix {

namespace rsa_detail {

std::int32_t ReadPublicKey(const std::uint8_t* der, std::int32_t length, PublicKey* key) {
    DerInteger items[kRsaPublicKeyElements];
    const std::int32_t rc = ReadRsaKeyDer(der, length, kRsaPublicKeyElements, items);
    if (rc != 0) return rc;
    key->k = items[0].length;
    key->n.Load(items[0]);
    key->e.Load(items[1]);
    return 0;
}

namespace {

// The Montgomery context of the last public modulus this thread used. The agent works with a few
// fixed keys, and setting up a context (R^2 mod n) costs about a tenth of a public operation. It
// holds only public values.
const bn::Montgomery* PublicContext(const Limb* n, int limbs) {
    thread_local bn::Montgomery cached;
    thread_local bool valid = false;
    if (valid && cached.limbs == limbs && std::memcmp(cached.mod, n, sizeof(Limb) * static_cast<std::size_t>(limbs)) == 0)
        return &cached;
    valid = bn::MontgomeryInit(cached, n, limbs);
    return valid ? &cached : nullptr;
}

}  // namespace

// out (k bytes) = in^e mod n for a k-byte big-endian input (in may hold leading zeros).
std::int32_t PublicOperation(const PublicKey& key, const std::uint8_t* in, std::int32_t inLength,
                             std::uint8_t* out) {
    const int limbs = LimbsFor(key.k);
    const bn::Montgomery* context = PublicContext(key.n.limbs, limbs);
    if (context == nullptr) return RSA_BAD_MODULUS;
    const bn::Montgomery& ctx = *context;
    if (bn::Compare(key.e.limbs, kMaxLimbs, key.n.limbs, limbs) >= 0) return RSA_EXPONENT_OUT_OF_RANGE;
    while (inLength > 0 && in[0] == 0) {
        ++in;
        --inLength;
    }
    if (LimbsFor(inLength) > limbs) return RSA_BASE_OUT_OF_RANGE;
    Limb base[kMaxLimbs];
    bn::FromBytes(base, limbs, in, static_cast<std::size_t>(inLength));
    if (bn::Compare(base, limbs, key.n.limbs, limbs) >= 0) return RSA_BASE_OUT_OF_RANGE;
    Limb result[kMaxLimbs];
    bn::ModExp(ctx, result, base, key.e.limbs, key.e.count, false);
    bn::ToBytes(out, static_cast<std::size_t>(key.k), result, limbs);
    SecureWipe(base, sizeof base);
    SecureWipe(result, sizeof result);
    return 0;
}

}  // namespace rsa_detail

namespace {

using namespace rsa_detail;

constexpr std::int32_t kMaxSignatureBytes = 256;

// DigestInfo prefixes (RFC 8017, 9.2, note 1) by hash type.
constexpr std::uint8_t kPrefixMd5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                       0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr std::uint8_t kPrefixSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                        0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr std::uint8_t kPrefixSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

struct DigestKind {
    const std::uint8_t* prefix;
    int prefixLength;
    int digestLength;
};

constexpr DigestKind kDigestKinds[] = {
    {kPrefixMd5, sizeof kPrefixMd5, 16},
    {kPrefixSha1, sizeof kPrefixSha1, SHA1_DIGEST_LENGTH},
    {kPrefixSha256, sizeof kPrefixSha256, SHA256_DIGEST_LENGTH},
};

// The block a signature carries: DigestInfo prefix and digest (at most 19 + 32 bytes).
struct ExpectedBlock {
    std::uint8_t bytes[64] = {};
    int length = 0;
    ~ExpectedBlock() { SecureWipe(bytes, sizeof bytes); }
};

std::int32_t BuildExpectedBlock(bool digestGiven, std::uint8_t hashType, std::int32_t dataLength,
                                const std::uint8_t* data, ExpectedBlock* block) {
    if (hashType > HASH_SHA256) return CRYPT_ERR_HASH_TYPE;
    const DigestKind& kind = kDigestKinds[hashType];
    std::memcpy(block->bytes, kind.prefix, kind.prefixLength);
    std::uint8_t* digest = block->bytes + kind.prefixLength;
    if (digestGiven) {
        if (dataLength != kind.digestLength) return CRYPT_ERR_HASH_LENGTH;
        std::memcpy(digest, data, kind.digestLength);
    } else if (hashType == HASH_SHA1) {
        Sha1Digest(dataLength, data, digest);
    } else if (hashType == HASH_SHA256) {
        Sha256Digest(dataLength, data, digest);
    } else {
        return CRYPT_ERR_HASH_TYPE;  // MD5 is only accepted as a given digest
    }
    block->length = kind.prefixLength + kind.digestLength;
    return 0;
}

struct PrivateKey {
    int k = 0;
    Number n, e, p, q, dp, dq, coefficient;
};

std::int32_t ReadPrivateKey(const std::uint8_t* der, std::int32_t length, PrivateKey* key) {
    DerInteger items[kRsaPrivateKeyElements];
    const std::int32_t rc = ReadRsaKeyDer(der, length, kRsaPrivateKeyElements, items);
    if (rc != 0) return rc;
    const DerInteger& p = items[4];
    const DerInteger& q = items[5];
    if (p.length == q.length && std::memcmp(p.bytes, q.bytes, static_cast<std::size_t>(p.length)) == 0)
        return RSA_EQUAL_PRIMES;
    key->k = items[1].length;
    key->n.Load(items[1]);
    key->e.Load(items[2]);
    key->p.Load(p);
    key->q.Load(q);
    key->dp.Load(items[6]);
    key->dq.Load(items[7]);
    key->coefficient.Load(items[8]);
    return 0;
}

// Which reading of the coefficient a key uses.
enum class Reading { kQInverseModP, kPInverseModQ, kNeither };

// The private-key operation by the Chinese remainder theorem. Prepare() computes c^dP mod p and
// c^dQ mod q once (side by side); Combine() joins them under either reading of the coefficient.
class CrtOperation {
public:
    explicit CrtOperation(const PrivateKey& key) : key_(key) {}
    ~CrtOperation() {
        SecureWipe(mp_, sizeof mp_);
        SecureWipe(mq_, sizeof mq_);
        SecureWipe(coefP_, sizeof coefP_);
        SecureWipe(coefQ_, sizeof coefQ_);
    }

    // c: at most k big-endian bytes; a shorter c is the same number (as if padded with zeros on the left).
    std::int32_t Prepare(const std::uint8_t* c, std::int32_t length) {
        limbs_ = key_.p.count > key_.q.count ? key_.p.count : key_.q.count;
        nLimbs_ = LimbsFor(key_.k);
        if (nLimbs_ == 0 || !bn::MontgomeryInit(p_, key_.p.limbs, limbs_) ||
            !bn::MontgomeryInit(q_, key_.q.limbs, limbs_))
            return RSA_BAD_MODULUS;
        if (bn::Compare(key_.dp.limbs, kMaxLimbs, key_.p.limbs, limbs_) >= 0 ||
            bn::Compare(key_.dq.limbs, kMaxLimbs, key_.q.limbs, limbs_) >= 0)
            return RSA_EXPONENT_OUT_OF_RANGE;
        Limb cl[kMaxLimbs];
        bn::FromBytes(cl, nLimbs_, c, static_cast<std::size_t>(length));
        if (bn::Compare(cl, nLimbs_, key_.n.limbs, nLimbs_) >= 0) {
            SecureWipe(cl, sizeof cl);
            return RSA_BASE_OUT_OF_RANGE;
        }
        Limb cp[kMaxLimbs];
        Limb cq[kMaxLimbs];
        ReduceInput(p_, key_.p, cl, cp);
        ReduceInput(q_, key_.q, cl, cq);
        bn::ModExpPair(p_, mp_, cp, key_.dp.limbs, q_, mq_, cq, key_.dq.limbs, limbs_);
        SecureWipe(cl, sizeof cl);
        SecureWipe(cp, sizeof cp);
        SecureWipe(cq, sizeof cq);
        ReduceCoefficient(key_.p, coefP_);
        ReduceCoefficient(key_.q, coefQ_);
        return 0;
    }

    // The reading under which coefficient * q = 1 mod p, or coefficient * p = 1 mod q.
    Reading DetectReading() {
        if (InverseHolds(p_, coefP_, key_.q)) return Reading::kQInverseModP;
        if (InverseHolds(q_, coefQ_, key_.p)) return Reading::kPInverseModQ;
        return Reading::kNeither;
    }

    // out (k bytes) = the result under the reading (kNeither counts as kQInverseModP).
    void Combine(Reading reading, std::uint8_t* out) {
        if (reading == Reading::kPInverseModQ)
            Garner(q_, mq_, mp_, coefQ_, key_.p, out);
        else
            Garner(p_, mp_, mq_, coefP_, key_.q, out);
    }

private:
    // x = c mod the prime.
    void ReduceInput(const bn::Montgomery& ctx, const Number& prime, const Limb* c, Limb* x) {
        Limb t[2 * kMaxLimbs] = {};
        if (nLimbs_ <= 2 * limbs_) {
            // c < n = pq < p * R: one Montgomery reduction and one multiplication by R^2 give c mod p
            // without a data-dependent division.
            for (int i = 0; i < nLimbs_; ++i) t[i] = c[i];
            bn::MontReduce(ctx, x, t);
            bn::MontMul(ctx, x, x, ctx.rr);
        } else {
            const int significant = bn::SignificantLimbs(prime.limbs, limbs_);
            for (int i = 0; i < limbs_; ++i) x[i] = 0;
            bn::Reduce(x, c, nLimbs_, prime.limbs, significant);
        }
        SecureWipe(t, sizeof t);
    }

    // The coefficient as a multiplier below R for the prime's context (reduced when longer).
    void ReduceCoefficient(const Number& prime, Limb* out) {
        for (int i = 0; i < kMaxLimbs; ++i) out[i] = 0;
        const Number& coef = key_.coefficient;
        if (bn::SignificantLimbs(coef.limbs, kMaxLimbs) <= limbs_) {
            for (int i = 0; i < limbs_; ++i) out[i] = coef.limbs[i];
        } else {
            bn::Reduce(out, coef.limbs, kMaxLimbs, prime.limbs, bn::SignificantLimbs(prime.limbs, limbs_));
        }
    }

    // coefficient * other = 1 mod the context's prime.
    bool InverseHolds(const bn::Montgomery& ctx, const Limb* coef, const Number& other) {
        Limb x[kMaxLimbs];
        bn::MontMul(ctx, x, other.limbs, ctx.rr);  // other * R mod prime
        bn::MontMul(ctx, x, coef, x);              // coefficient * other mod prime
        Limb one[kMaxLimbs] = {1};
        const bool holds = bn::Compare(x, limbs_, one, limbs_) == 0;
        SecureWipe(x, sizeof x);
        return holds;
    }

    // Garner's recombination: m = mb + b * (coef * (ma - mb) mod a) with coef = b^-1 mod a.
    void Garner(const bn::Montgomery& a, const Limb* ma, const Limb* mb, const Limb* coef, const Number& b,
                std::uint8_t* out) {
        const int n = limbs_;
        Limb x[kMaxLimbs];
        Limb y[kMaxLimbs];
        bn::MontMul(a, x, ma, a.rr);  // ma * R mod a
        bn::MontMul(a, y, mb, a.rr);  // mb * R mod a (mb may exceed a)
        bn::ModSub(a, x, x, y);
        bn::MontMul(a, x, coef, x);   // h = coef * (ma - mb) mod a
        Limb m[2 * kMaxLimbs + 1];
        bn::Multiply(m, x, n, b.limbs, n);
        m[2 * n] = 0;
        Limb carry = 0;
        for (int i = 0; i <= 2 * n; ++i) {
            const unsigned __int128 s = static_cast<unsigned __int128>(m[i]) + (i < n ? mb[i] : 0) + carry;
            m[i] = static_cast<Limb>(s);
            carry = static_cast<Limb>(s >> 64);
        }
        // Only an inconsistent key gives a value not below n; reduce it so the output stays defined.
        if (bn::Compare(m, 2 * n + 1, key_.n.limbs, nLimbs_) >= 0) {
            Limb r[kMaxLimbs];
            bn::Reduce(r, m, 2 * n + 1, key_.n.limbs, bn::SignificantLimbs(key_.n.limbs, nLimbs_));
            bn::ToBytes(out, static_cast<std::size_t>(key_.k), r, bn::SignificantLimbs(key_.n.limbs, nLimbs_));
            SecureWipe(r, sizeof r);
        } else {
            bn::ToBytes(out, static_cast<std::size_t>(key_.k), m, 2 * n + 1);
        }
        SecureWipe(m, sizeof m);
        SecureWipe(x, sizeof x);
        SecureWipe(y, sizeof y);
    }

    const PrivateKey& key_;
    bn::Montgomery p_;
    bn::Montgomery q_;
    int limbs_ = 0;
    int nLimbs_ = 0;
    Limb mp_[kMaxLimbs] = {};
    Limb mq_[kMaxLimbs] = {};
    Limb coefP_[kMaxLimbs] = {};
    Limb coefQ_[kMaxLimbs] = {};
};

}  // namespace

std::int32_t RsaVerifySignature(const std::uint8_t* publicKey, std::int32_t publicKeyLength, bool digestGiven,
                                std::uint8_t hashType, std::int32_t dataLength, const std::uint8_t* data,
                                std::int32_t signatureLength, const std::uint8_t* signature) {
    if (publicKey == nullptr || data == nullptr || signature == nullptr) return CRYPT_ERR_ARGUMENT;
    if (publicKeyLength < 0 || dataLength < 0 || signatureLength < 0) return CRYPT_ERR_ARGUMENT;
    ExpectedBlock expected;
    std::int32_t rc = BuildExpectedBlock(digestGiven, hashType, dataLength, data, &expected);
    if (rc != 0) return rc;
    if (signatureLength > kMaxSignatureBytes) return CRYPT_ERR_HASH_LENGTH;
    PublicKey key;
    rc = ReadPublicKey(publicKey, publicKeyLength, &key);
    if (rc != 0) return rc;

    BlockPair work;
    rc = PublicOperation(key, signature, signatureLength, work.result);
    if (rc != 0) return rc;
    // 00 01, a run of FF of any length, 00, then the signed block.
    const std::uint8_t* m = work.result;
    const int k = key.k;
    if (k < 3 || m[0] != 0x00 || m[1] != 0x01) return RSA_BAD_PADDING;
    int i = 2;
    while (i < k && m[i] == 0xFF) ++i;
    if (i >= k || m[i] != 0x00) return RSA_BAD_PADDING;
    ++i;
    if (k - i != expected.length || std::memcmp(m + i, expected.bytes, static_cast<std::size_t>(expected.length)) != 0)
        return CRYPT_ERR_SIGNATURE;
    return 0;
}

std::int32_t RsaSignPrivate(const std::uint8_t* privateKey, std::int32_t privateKeyLength, bool digestGiven,
                            std::uint8_t hashType, std::int32_t dataLength, const std::uint8_t* data,
                            std::int32_t* outputLength, std::uint8_t* output) {
    if (privateKey == nullptr || data == nullptr || output == nullptr || outputLength == nullptr)
        return CRYPT_ERR_ARGUMENT;
    if (privateKeyLength < 0 || dataLength < 0) return CRYPT_ERR_ARGUMENT;
    ExpectedBlock expected;
    std::int32_t rc = BuildExpectedBlock(digestGiven, hashType, dataLength, data, &expected);
    if (rc != 0) return rc;
    PrivateKey key;
    rc = ReadPrivateKey(privateKey, privateKeyLength, &key);
    if (rc != 0) return rc;
    const int k = key.k;
    const int fill = k - 3 - expected.length;
    if (fill < kMinPadding) return RSA_PADDING_TOO_SHORT;

    BlockPair work;
    work.block[0] = 0x00;
    work.block[1] = 0x01;
    std::memset(work.block + 2, 0xFF, static_cast<std::size_t>(fill));
    work.block[2 + fill] = 0x00;
    std::memcpy(work.block + 3 + fill, expected.bytes, static_cast<std::size_t>(expected.length));

    CrtOperation crt(key);
    rc = crt.Prepare(work.block, k);
    if (rc != 0) return rc;
    const Reading reading = crt.DetectReading();
    crt.Combine(reading, work.result);

    // The signature must give the block back under e: this catches a key whose parts do not belong
    // together and a computation fault, either of which would otherwise leak the primes.
    PublicKey publicPart;
    publicPart.k = k;
    std::memcpy(publicPart.n.limbs, key.n.limbs, sizeof key.n.limbs);
    std::memcpy(publicPart.e.limbs, key.e.limbs, sizeof key.e.limbs);
    publicPart.e.count = key.e.count;
    std::uint8_t check[kMaxBlockBytes];
    rc = PublicOperation(publicPart, work.result, k, check);
    const bool consistent = rc == 0 && std::memcmp(check, work.block, static_cast<std::size_t>(k)) == 0;
    SecureWipe(check, sizeof check);
    if (rc != 0) return rc;
    if (!consistent) return RSA_KEY_INCONSISTENT;
    if (std::memcmp(work.result, work.block, static_cast<std::size_t>(k)) == 0) return RSA_RESULT_EQUALS_INPUT;
    std::memcpy(output, work.result, static_cast<std::size_t>(k));
    *outputLength = k;
    return 0;
}

std::int32_t RsaDecryptPrivate(const std::uint8_t* privateKey, std::int32_t privateKeyLength,
                               std::int32_t ciphertextLength, const std::uint8_t* ciphertext,
                               std::int32_t* outputLength, std::uint8_t* output) {
    if (privateKey == nullptr || ciphertext == nullptr || output == nullptr || outputLength == nullptr)
        return CRYPT_ERR_ARGUMENT;
    if (privateKeyLength < 0 || ciphertextLength < 0 || *outputLength < 0) return CRYPT_ERR_ARGUMENT;
    PrivateKey key;
    std::int32_t rc = ReadPrivateKey(privateKey, privateKeyLength, &key);
    if (rc != 0) return rc;
    const int k = key.k;
    // A sender that drops the ciphertext's leading zero bytes still sends the same number.
    if (ciphertextLength == 0 || ciphertextLength > k) return RSA_BASE_OUT_OF_RANGE;

    CrtOperation crt(key);
    rc = crt.Prepare(ciphertext, ciphertextLength);
    if (rc != 0) return rc;
    BlockPair work;
    const Reading reading = crt.DetectReading();
    crt.Combine(reading, work.result);
    if (reading == Reading::kNeither && !(k >= 2 && work.result[0] == 0x00 && work.result[1] == 0x02))
        crt.Combine(Reading::kPInverseModQ, work.result);

    // 00 02, non-zero padding of any length, 00, the message. The scan for the separator does not
    // branch on the bytes.
    const std::uint8_t* m = work.result;
    unsigned good = k >= 3 ? (static_cast<unsigned>(m[0] == 0x00) & static_cast<unsigned>(m[1] == 0x02)) : 0;
    unsigned found = 0;
    int separator = 0;
    for (int i = 2; i < k; ++i) {
        const unsigned isZero = static_cast<unsigned>(m[i] == 0);
        const unsigned take = isZero & (found ^ 1);
        separator |= i & -static_cast<int>(take);
        found |= isZero;
    }
    good &= found;
    if (!good) return RSA_BAD_PADDING;
    const int messageLength = k - separator - 1;
    if (messageLength > *outputLength) return RSA_MESSAGE_TOO_LONG;
    std::memcpy(output, m + separator + 1, static_cast<std::size_t>(messageLength));
    *outputLength = messageLength;
    return 0;
}

}  // namespace nobrix
