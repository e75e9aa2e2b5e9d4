package com.kavri.shell;

import java.nio.ByteBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.security.GeneralSecurityException;
import java.security.SecureRandom;
import java.util.Base64;
import java.util.List;
import javax.crypto.Cipher;
import javax.crypto.Mac;
import javax.crypto.spec.GCMParameterSpec;
import javax.crypto.spec.SecretKeySpec;

/**
 * The two pieces of cryptography the game asks the app for. The update server implements the
 * same formats, so they are fixed here byte for byte.
 *
 * <h2>Cipher text ("getAesEncrypData" / "getAesDncrypData", server answers with "ecp" 1)</h2>
 *
 * <pre>
 *   key        = the UTF-8 bytes of the setting desktop.aes_key; exactly 16 bytes (AES-128)
 *   iv         = 12 random bytes, fresh for every message
 *   plaintext  = the UTF-8 bytes of the text
 *   ct || tag  = AES-128-GCM(key, iv, plaintext), no additional authenticated data,
 *                128-bit tag appended to the cipher text (Java's "AES/GCM/NoPadding" output)
 *   wire text  = Base64( iv || ct || tag )  -- standard alphabet (RFC 4648 section 4, "+" "/"),
 *                with "=" padding, no line breaks
 * </pre>
 *
 * So the decoded bytes are at least 28 long: bytes 0..11 are the IV, the last 16 the tag, the
 * rest the cipher text (as long as the plaintext). Decryption rejects a short input, a wrong tag
 * (AEADBadTagException) and plaintext that is not valid UTF-8.
 *
 * <h2>Proof of a signed query ("getNgister" with four arguments)</h2>
 *
 * The request builder passes route, time, nonce and, as a JSON array of texts, every other
 * value its query carries, so no parameter of the query can be changed after signing. The
 * values are taken as the query carries them (defaults applied, a left-out one empty):
 *
 * <pre>
 *   values  = version_name, channel_name, box_pkg_name, ii, idfa, oaid, mac_addr,
 *             wifi_mac_addr, os_version, phone_model, phone_brand, device_id, platform,
 *             user_id, yid, game_version, base_version                 -- in this order
 *   message = "kavri-ngister-3\n" + for route, time, nonce and each value:
 *             (UTF-8 byte length in decimal) + ":" + value + "\n"
 *   ngister = lowercase hex( HMAC-SHA256( key = UTF-8 bytes of desktop.ngister_key,
 *                                         data = UTF-8 bytes of message ) )   -- 64 characters
 * </pre>
 *
 * <h2>Request proof of three arguments ("getNgister" as the game may call it)</h2>
 *
 * The game passes route, time and nonce; the device id, version name, channel and platform are
 * those of this side's client record ("getClientInfo"), the user ids those of the last
 * "setUserInfo" (empty before). Empty channel and platform take the query's defaults.
 *
 * <pre>
 *   fields  = route, time, nonce, device_id, version_name, channel_name ("web" when empty),
 *             user_id, yid, platform ("android" when empty)      -- in this order
 *   message = "kavri-ngister-2\n" + for each field: (UTF-8 byte length in decimal) + ":" +
 *             value + "\n"                      -- the lengths keep values from shifting
 *   ngister = lowercase hex( HMAC-SHA256( key = UTF-8 bytes of desktop.ngister_key,
 *                                         data = UTF-8 bytes of message ) )   -- 64 characters
 * </pre>
 */
public final class ShellCrypto {
    public static final int IV_LENGTH = 12;
    public static final int TAG_BITS = 128;
    private static final SecureRandom RANDOM = new SecureRandom();

    private ShellCrypto() {}

    private static SecretKeySpec aesKey(String aesKey) {
        byte[] key = aesKey.getBytes(StandardCharsets.UTF_8);
        if (key.length != 16) {
            throw new IllegalStateException(
                    "desktop.aes_key must be 16 bytes for AES-128, it has " + key.length);
        }
        return new SecretKeySpec(key, "AES");
    }

    public static String encrypt(String aesKey, String plain) throws GeneralSecurityException {
        byte[] iv = new byte[IV_LENGTH];
        RANDOM.nextBytes(iv);
        Cipher cipher = Cipher.getInstance("AES/GCM/NoPadding");
        cipher.init(Cipher.ENCRYPT_MODE, aesKey(aesKey), new GCMParameterSpec(TAG_BITS, iv));
        byte[] sealed = cipher.doFinal(plain.getBytes(StandardCharsets.UTF_8));
        byte[] out = new byte[IV_LENGTH + sealed.length];
        System.arraycopy(iv, 0, out, 0, IV_LENGTH);
        System.arraycopy(sealed, 0, out, IV_LENGTH, sealed.length);
        return Base64.getEncoder().encodeToString(out);
    }

    public static String decrypt(String aesKey, String wire) throws GeneralSecurityException {
        byte[] in;
        try {
            in = Base64.getDecoder().decode(wire);
        } catch (IllegalArgumentException e) {
            throw new IllegalArgumentException("cipher text is not Base64: " + e.getMessage());
        }
        if (in.length < IV_LENGTH + TAG_BITS / 8) {
            throw new IllegalArgumentException(
                    "cipher text too short: " + in.length + " bytes, need at least "
                    + (IV_LENGTH + TAG_BITS / 8));
        }
        Cipher cipher = Cipher.getInstance("AES/GCM/NoPadding");
        cipher.init(Cipher.DECRYPT_MODE, aesKey(aesKey),
                new GCMParameterSpec(TAG_BITS, in, 0, IV_LENGTH));
        byte[] plain = cipher.doFinal(in, IV_LENGTH, in.length - IV_LENGTH);
        try {
            return StandardCharsets.UTF_8.newDecoder()
                    .onMalformedInput(CodingErrorAction.REPORT)
                    .onUnmappableCharacter(CodingErrorAction.REPORT)
                    .decode(ByteBuffer.wrap(plain))
                    .toString();
        } catch (CharacterCodingException e) {
            throw new IllegalArgumentException("deciphered text is not UTF-8");
        }
    }

    /** The values of a query that its proof covers after route, time and nonce, in order. */
    public static final List<String> QUERY_KEYS = List.of("version_name", "channel_name",
            "box_pkg_name", "ii", "idfa", "oaid", "mac_addr", "wifi_mac_addr", "os_version",
            "phone_model", "phone_brand", "device_id", "platform", "user_id", "yid",
            "game_version", "base_version");

    /** The canonical message of the proof over {@code fields} in the documented order. */
    public static String ngisterMessage(String... fields) {
        return lengthPrefixed("kavri-ngister-2\n", fields);
    }

    /**
     * The proof of a signed query: route, time, nonce and the JSON array of its other values
     * (one text per name of {@link #QUERY_KEYS}, in that order).
     */
    public static String queryProof(String ngisterKey, String route, String time, String nonce,
            String valuesJson) throws GeneralSecurityException {
        Object parsed = Json.parse(valuesJson);
        if (!(parsed instanceof List) || ((List<?>) parsed).size() != QUERY_KEYS.size()) {
            throw new IllegalArgumentException("the query proof covers a JSON array of "
                    + QUERY_KEYS.size() + " texts, got " + valuesJson);
        }
        List<?> values = (List<?>) parsed;
        String[] fields = new String[3 + values.size()];
        fields[0] = route;
        fields[1] = time;
        fields[2] = nonce;
        for (int i = 0; i < values.size(); i++) {
            if (!(values.get(i) instanceof String)) {
                throw new IllegalArgumentException(
                        "the query value " + QUERY_KEYS.get(i) + " is not a text: " + valuesJson);
            }
            fields[3 + i] = (String) values.get(i);
        }
        return hmacHex(ngisterKey, lengthPrefixed("kavri-ngister-3\n", fields));
    }

    private static String lengthPrefixed(String tag, String... fields) {
        StringBuilder sb = new StringBuilder(tag);
        for (String f : fields) {
            String v = f == null ? "" : f;
            sb.append(v.getBytes(StandardCharsets.UTF_8).length).append(':').append(v).append('\n');
        }
        return sb.toString();
    }

    /**
     * The proof over route, time, nonce, device id, version name, channel name, user id, yid
     * and platform (defaults applied by the caller).
     */
    public static String ngister(String ngisterKey, String... fields)
            throws GeneralSecurityException {
        if (fields.length != 9) {
            throw new IllegalArgumentException("the proof covers 9 fields, got " + fields.length);
        }
        return hmacHex(ngisterKey, ngisterMessage(fields));
    }

    private static String hmacHex(String key, String message) throws GeneralSecurityException {
        Mac mac = Mac.getInstance("HmacSHA256");
        mac.init(new SecretKeySpec(key.getBytes(StandardCharsets.UTF_8), "HmacSHA256"));
        return hex(mac.doFinal(message.getBytes(StandardCharsets.UTF_8)));
    }

    /**
     * Loads and initialises the providers behind {@link #ngister}, {@link #encrypt} and {@link
     * #decrypt} with a throwaway key, so the first real call does not pay for that set-up.
     */
    static void warmUp() throws GeneralSecurityException {
        String key = randomHex(8);  // 16 characters: an AES-128 key, used once
        queryProof(key, "/warm-up", "0", "0",
                Json.write(java.util.Collections.nCopies(QUERY_KEYS.size(), "")));
        if (!decrypt(key, encrypt(key, "warm-up")).equals("warm-up")) {
            throw new IllegalStateException("the AES-GCM round trip of the warm-up failed");
        }
    }

    public static String hex(byte[] bytes) {
        StringBuilder sb = new StringBuilder(bytes.length * 2);
        for (byte b : bytes) sb.append(String.format("%02x", b & 0xff));
        return sb.toString();
    }

    public static String randomHex(int bytes) {
        byte[] b = new byte[bytes];
        RANDOM.nextBytes(b);
        return hex(b);
    }
}
