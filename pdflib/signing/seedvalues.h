// The seed values of a signature field (its /SV): the constraints the form's author set for
// the signature that fills it. Required constraints (their /Ff bit set) refuse a signature
// that cannot meet them; the others only supply defaults for what the signer left open.
#pragma once

namespace pdflib {

class Certificate;
class PdfMem;
class Signature;
struct FormField;
struct SignatureAppearance;

// Applies the seed values of `field` to the signer settings and the appearance (its reason):
// /SubFilter and /DigestMethod choose the first entry this program produces, /Reasons
// supplies or checks the reason, /TimeStamp supplies the server (and requires a timestamp
// when marked so), /AddRevInfo requires embedded revocation data, /MDP requires a
// certification with its permission (or forbids one for 0), /Cert checks the certificate's
// /Subject, /Issuer, /KeyUsage and /OID (policies) when marked required. Raises Ex naming the
// constraint and the field when a required one cannot be met; the document is not changed.
void applySeedValues(PdfMem& document, const FormField& field, Signature& signer,
                     SignatureAppearance& appearance, const Certificate* certificate);

} // namespace pdflib
