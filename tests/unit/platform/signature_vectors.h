// Made by make_signature_vectors.sh with OpenSSL 3.0.22: keys, and
// signatures of kSignedList by the first key.
#pragma once

namespace vectors {

// Accepted by FromBase64. kSignaturesByA are its signatures of kSignedList.
inline constexpr char kKeyA[] = "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAECWI4BGaMU/JOkMdl0+rT/0HlTyPx6BV1sQ495npkZNZ9mtzOvDRJ/md6/hYGufBETIn5Boe/wsQGUXFcECYWtw==";
// A second accepted key. kSignatureByB is its signature, and it must reject kSignaturesByA.
inline constexpr char kKeyB[] = "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEibk3+oz8FsITnsFkwVYJxL/yQ1Zy303oHUXNtW8D6bLOAH7vfo6+lMrYaapjPKG1S0So5IDlwxlmveWjQhUKGg==";
// The same base64 text as kKeyA, split into lines and wrapped in armour. It is refused with
// Reason::Base64.
inline constexpr char kKeyAPem[] = "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAECWI4BGaMU/JOkMdl0+rT/0HlTyPx\n6BV1sQ495npkZNZ9mtzOvDRJ/md6/hYGufBETIn5Boe/wsQGUXFcECYWtw==\n-----END PUBLIC KEY-----\n";
// Refused with Reason::Point.
inline constexpr char kKeyACompressed[] = "MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgADCWI4BGaMU/JOkMdl0+rT/0HlTyPx6BV1sQ495npkZNY=";
// Refused with Reason::Curve, even though the test names it P-256.
inline constexpr char kKeyAExplicitCurve[] = "MIIBSzCCAQMGByqGSM49AgEwgfcCAQEwLAYHKoZIzj0BAQIhAP////8AAAABAAAAAAAAAAAAAAAA////////////////MFsEIP////8AAAABAAAAAAAAAAAAAAAA///////////////8BCBaxjXYqjqT57PrvVV2mIa8ZR0GsMxTsPY7zjw+J9JgSwMVAMSdNgiG5wSTamZ44ROdJreBn36QBEEEaxfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5RdiYwpZP40Li/hp/m47n60p8D54WK84zV2sxXs7LtkBoN79R9QIhAP////8AAAAA//////////+85vqtpxeehPO5ysL8YyVRAgEBA0IABAliOARmjFPyTpDHZdPq0/9B5U8j8egVdbEOPeZ6ZGTWfZrczrw0Sf5nev4WBrnwREyJ+QaHv8LEBlFxXBAmFrc=";
// Refused with Reason::Curve.
inline constexpr char kKeyP384[] = "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE08uS5azSj3yEP+muEUKcgPaM9BUXCqrmGiL8bQgPPyqMPgkZCRqzEmqUao5sYotdep/U/ZA5uFovz4qUBN5MC+dpU4qhh3Nkxm+Y9tNM7bpSSQJgKvRNN4l91O0uzNTD";
// Refused with Reason::NotEc.
inline constexpr char kKeyRsa[] = "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDlLo4QvCFF6eIvvZIKV0IEx9vdzxDZjVQle+Bl3YA16iS+V60dYUMmoSNn30BDngKVnppg/FJOUCmIRKxElHS40o/LMW737ZmZNNy7OyaqUpnUiQCGsEZNSc/2MTccj6RGRf2U7IyiCFHv2MDJ9j4EPxoXyh3bQHSJFwJiCBHNhwIDAQAB";
// Refused with Reason::NotEc.
inline constexpr char kKeyEd25519[] = "MCowBQYDK2VwAyEAQ5i3B0IYlQeNae+++Fs/CoDTo3adhlbneDpsW23queg=";

// Bytes, given in hexadecimal.
inline constexpr char kSignedList[] = "5b53797374656d5d0d0a53657269616c3d370d0a5b46696c65735d0d0ad7d4b6af2e6578657c317c312e307c4142007c780d0a";

// what names the byte lengths of r and s. der is hex text that the tests turn into bytes with
// FromHex.
struct Signature {
    const char* what;
    const char* der;
};
// The order matters: OnlyTheCanonicalDerFormIsRead takes entry 1 as the one with both r and s at
// 33 bytes. Together the entries cover every mix of 31, 32 and 33 bytes.
inline constexpr Signature kSignaturesByA[] = {
    {"r 32 bytes, s 32 bytes", "3044022040e7a3d271d7a697320eb5cdb63e7260d1250357d86f73dc8832099ec5dcd8bf02207175f013e83dbd1649ee51216516abb3ccc20d6536fad2143c2e9d589a3a7bbe"},
    {"r 33 bytes, s 33 bytes", "3046022100f692280c837cd41ae565fe1c70d0b3a60a79dda43b124e7e3cc435a2cfc0bd0f022100faf4dd0b73822bcf011ac8e16e0c00534245fa1ab103a1b5fc3d84675d864d74"},
    {"r 31 bytes, s 32 bytes", "3043021f210f91d1cc13ffda449441be9217d986d293e54cd14a3b70d854e71a3fbd9f02206c55d108ce1d917cea34a64b62e3cbf5b15084991d49f6d6a259c285a49eef01"},
    {"r 31 bytes, s 33 bytes", "3044021f311e3c6536bb4e0daa846490eb1f00c8a605c98de09595dce263575456a5e2022100fedee9ff2dea53e90107228c6e96614e2007142c34937f50292cefb994691c55"},
    {"r 33 bytes, s 31 bytes", "3044022100c7c278e70f2c10e5c2ee8c2b19d38fd2609d767634f7395e0e5b9b35db4b00dd021f11ba0137dc277eeb19fd1cd566f566fd63c1037847b9593418649ae9140b2d"},
    {"r 32 bytes, s 31 bytes", "3043022019455d1b972902bc712d30b03208e212d595e13c53f9af28928cce656f681e2a021f59daff91b94d810a389e017807f0ebb0922e767da0d24ecfdf939ad6feb1e1"},
};
// A signature of the same kSignedList by kKeyB. It is also fed to FromBase64, which must refuse it
// as Reason::Der.
inline constexpr char kSignatureByB[] = "3045022010a0e2221c2282471e672051b657eb111c14f8f69a619490c3ed20c14c2df98d022100d38ad07f1b00ac20f373843b610249a75a80f6dd61c34df624316af9c3a88af0";

}  // namespace vectors
