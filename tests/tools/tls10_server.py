"""The server side of TLS 1.0 as the program's own client speaks it, for the test peers."""
import ssl
import warnings


def tls10_context(cert, key):
    """A server context of TLS 1.0 only, with the RSA key-exchange suites of the program's own client,
    authenticating with the PEM files `cert` and `key`."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1
    context.set_ciphers("AES256-SHA:AES128-SHA:DES-CBC3-SHA:@SECLEVEL=0")
    context.load_cert_chain(cert, key)
    return context
