/*
 * Reads PEM text into labelled DER blocks by calling OpenSSL's reader until it finds no further
 * start line. Callers choose the labels they want.
 */
#include "proxy/tls/pem.h"

#include "common/regular_file.h"
#include "proxy/tls/tls_stream.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

namespace vintrel::proxy::tls {

namespace {

struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};

}  // namespace

Result<std::string> read_file(const std::string& path) {
    return common::read_regular_file(path);
}

Result<std::vector<PemBlock>> pem_blocks(const std::string& text) {
    // The BIO reads the caller's buffer without copying it, so the text must outlive the loop.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return fail_other(take_openssl_errors("cannot read pem text"));
    std::vector<PemBlock> blocks;
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            const unsigned long e = ERR_peek_last_error();
            // Reaching the end also shows up as a failed read, so only the reason code tells it
            // from damage. Text with no block at all ends here too, giving an empty list.
            if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                ERR_clear_error();  // no further block: the normal end of the file
                return blocks;
            }
            return fail(ErrorKind::InvalidInput, take_openssl_errors("malformed pem"));
        }
        // Name and data are copied out first, since OpenSSL allocated all three buffers and they
        // are freed right after.
        blocks.push_back({name, Bytes(data, data + len)});
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
}

}  // namespace vintrel::proxy::tls
