#!/bin/sh
#
# genCA: makes the private certificate authority of a tavelo certificate
# tree: its directories, the openssl(1) configuration files that later
# certificates are made from, and the CA's own key and certificate.
#
# Environment: BASE_DIR (the tree), OPENSSL (the openssl program),
# REQ_ARGS (more arguments for "openssl req").

DIR="$BASE_DIR"
if [ "x$DIR" = "x" ]; then
	if [ "x$HOME" = "x" ]; then
		echo "genCA: neither BASE_DIR nor HOME is set."
		exit 1
	fi
	DIR="$HOME/.tavelo-genCA-certs"
	rm -rf "$DIR"
fi
case "$DIR" in
	/*) ;;
	*) DIR="`pwd`/$DIR" ;;
esac

PATH="/usr/bin:/bin:/usr/sbin:$PATH"
export PATH
if [ "x$OPENSSL" = "x" ]; then
	OPENSSL="openssl"
fi
if type "$OPENSSL" > /dev/null 2>&1; then
	:
else
	echo "genCA: cannot run openssl: $OPENSSL"
	exit 1
fi

if [ -f "$DIR/CA/cacert.pem" ]; then
	echo ""
	echo "Files will be overwritten in $DIR/CA"
	printf "Continue? [y]/n "
	read ans
	if [ "x$ans" = "xn" ]; then
		exit 1
	fi
fi

for d in "$DIR/clients" "$DIR/CA/certs" "$DIR/CA/crl" "$DIR/CA/newcerts" "$DIR/CA/private" "$DIR/tmp"
do
	mkdir -p "$d" || exit 1
done
chmod go-rwx "$DIR/CA/private" || exit 1
chmod go-rwx "$DIR/tmp" || exit 1
touch "$DIR/CA/index.txt" || exit 1
if [ ! -f "$DIR/CA/serial" ]; then
	echo "01" > "$DIR/CA/serial" || exit 1
fi

# The CA's own configuration; the server and client copies are made from
# it below, the %NAME in them filled in by genCert.
ca_config() {
cat << 'END_OF_CA_CONFIG'
HOME            = .
RANDFILE        = $ENV::HOME/.rnd

[ ca ]
default_ca      = CA_default

[ CA_default ]
dir             = ./CA
certs           = $dir/certs
crl_dir         = $dir/crl
database        = $dir/index.txt
new_certs_dir   = $dir/newcerts
certificate     = $dir/cacert.pem
serial          = $dir/serial
crl             = $dir/crl.pem
private_key     = $dir/private/cakey.pem
RANDFILE        = $dir/private/.rand
x509_extensions = usr_cert
name_opt        = ca_default
cert_opt        = ca_default
default_days    = 730
default_crl_days= 30
default_md      = sha256
preserve        = no
policy          = policy_match

[ policy_match ]
countryName             = match
stateOrProvinceName     = match
organizationName        = match
organizationalUnitName  = optional
commonName              = supplied
emailAddress            = optional

[ policy_anything ]
countryName             = optional
stateOrProvinceName     = optional
localityName            = optional
organizationName        = optional
organizationalUnitName  = optional
commonName              = supplied
emailAddress            = optional

[ req ]
default_bits            = 2048
default_keyfile         = privkey.pem
distinguished_name      = req_distinguished_name
attributes              = req_attributes
x509_extensions         = v3_ca
string_mask             = nombstr

[ req_distinguished_name ]
countryName                     = Country Name (2 letter code)
countryName_default             = AU
countryName_min                 = 2
countryName_max                 = 2
stateOrProvinceName             = State or Province Name (full name)
stateOrProvinceName_default     = mystate
localityName                    = Locality Name (eg, city)
0.organizationName              = Organization Name (eg, company)
0.organizationName_default      = tavelo server CA
organizationalUnitName          = Organizational Unit Name (eg, section)
commonName                      = Common Name (eg, YOUR name)
commonName_default              = %USER tavelo server CA
commonName_max                  = 64
emailAddress                    = Email Address
emailAddress_default            = tavelo-ca@ca.nowhere
emailAddress_max                = 64

[ req_attributes ]
challengePassword               = A challenge password
challengePassword_min           = 4
challengePassword_max           = 20
unstructuredName                = An optional company name

[ usr_cert ]
basicConstraints=CA:FALSE
nsComment                       = "OpenSSL Generated Certificate"
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid,issuer:always

[ v3_req ]
basicConstraints = CA:FALSE
keyUsage = nonRepudiation, digitalSignature, keyEncipherment

[ v3_ca ]
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always,issuer:always
basicConstraints = CA:true

[ crl_ext ]
authorityKeyIdentifier=keyid:always,issuer:always
END_OF_CA_CONFIG
}

# The configuration of self-signed server (and, edited, client)
# certificates.
self_config() {
cat << 'END_OF_SELF_CONFIG'
[ req ]
default_bits            = 2048
encrypt_key             = yes
distinguished_name      = req_distinguished_name
x509_extensions         = cert_type

[ req_distinguished_name ]
countryName                     = Country Name (2 letter code)
countryName_default             = AU
countryName_min                 = 2
countryName_max                 = 2
stateOrProvinceName             = State or Province Name (full name)
stateOrProvinceName_default     = mystate
localityName                    = Locality Name (eg, city)
0.organizationName              = Organization Name (eg, company)
0.organizationName_default      = tavelo server self-signed
organizationalUnitName          = Organizational Unit Name (eg, section)
commonName                      = Common Name (eg, YOUR name)
commonName_default              = tavelo server self-signed %NAME
commonName_max                  = 64
emailAddress                    = Email Address
emailAddress_default            = tavelo-self@server.nowhere
emailAddress_max                = 64

[ cert_type ]
nsCertType = server
END_OF_SELF_CONFIG
}

# The user name goes into a sed replacement: its special characters are
# quoted so that any name is copied as it is.
user_esc=$(printf '%s' "$USER" | sed -e 's/[\/&]/\\&/g')

ca_config | sed -e "s/%USER/$user_esc/g" > "$DIR/CA/ssl.cnf" || exit 1
for kind in server client
do
	ca_config | sed -e "s/%USER *//g" \
		-e "s/server CA/$kind %NAME/g" \
		-e "s/@ca\.nowhere/@$kind.nowhere/g" > "$DIR/CA/ssl.cnf.$kind" || exit 1
done
self_config > "$DIR/CA/self.cnf.server" || exit 1
self_config | sed -e "s/ server/ client/g" > "$DIR/CA/self.cnf.client" || exit 1

days=" -days 730"
case "$REQ_ARGS" in
	*days*) days="" ;;
esac

cd "$DIR" || exit 1

echo ""
echo "----------------------------------------------------------------------"
echo "Generating your tavelo CA (certificate authority) key and certificate:"
echo ""
echo "Please supply a passphrase and any other information you care to."
echo ""
echo "The passphrase protects the CA's private key: you will be asked for"
echo "it each time a server or client certificate is signed with it."
echo "----------------------------------------------------------------------"
echo ""

$OPENSSL req -config "$DIR/CA/ssl.cnf" -new -x509 $days $REQ_ARGS \
	-keyout "$DIR/CA/private/cakey.pem" -out "$DIR/CA/cacert.pem"
if [ $? != 0 ]; then
	echo "openssl failed."
	exit 1
fi

chmod go-rwx "$DIR/CA/private/cakey.pem"

echo ""
echo "Your public tavelo CA cert is:"
echo ""
echo "    $DIR/CA/cacert.pem"
echo ""
echo "    It may be copied to other machines and used for authenticating"
echo "    tavelo servers and viewers whose certificates it signed."
echo ""
echo "Your private tavelo CA key is:"
echo ""
echo "    $DIR/CA/private/cakey.pem"
echo ""
echo "    It must be kept secret: whoever holds it can sign certificates."
echo ""
printf "Press Enter to print the cacert.pem certificate to the screen: "
read ans
echo ""
$OPENSSL x509 -text -in "$DIR/CA/cacert.pem"
exit 0
