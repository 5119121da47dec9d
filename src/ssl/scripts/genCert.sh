#!/bin/sh
#
# genCert: makes a server or client certificate and key for tavelo, signed
# by the CA that genCA made (or self-signed), and also shows, deletes or
# passphrase-protects an existing one, and keeps the HASH directories of
# symbolic links that openssl looks certificates up by.
#
# Environment: BASE_DIR (the tree), OPENSSL (the openssl program), TYPE
# ("server" or "client") and NAME, or the arguments [-self] type name;
# SELF (self-signed), REQ_ARGS (more "openssl req" arguments),
# GENCERT_NOPROMPT (ask nothing), INFO_ONLY, DELETE_ONLY, ENCRYPT_ONLY
# (a file to show, delete or protect), HASHON and HASHOFF.

DIR="$BASE_DIR"
if [ "x$DIR" = "x" ]; then
	if [ "x$HOME" = "x" ]; then
		echo "genCert: neither BASE_DIR nor HOME is set."
		exit 1
	fi
	DIR="$HOME/.tavelo-genCA-certs"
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
	echo "genCert: cannot run openssl: $OPENSSL"
	exit 1
fi

# The name of the hash link of a certificate: HASH/<hash>.N.
cert_hash() {
	$OPENSSL x509 -hash -noout -in "$1" 2>/dev/null | head -n 1
}

# Adds a hash link for the certificate $1 when its directory has a HASH
# subdirectory: the first free (or dangling) name of HASH.0 .. HASH.9.
add_hash_link() {
	cdir=$(dirname "$1")
	base=$(basename "$1")
	if [ ! -d "$cdir/HASH" ]; then
		return
	fi
	hash=$(cert_hash "$1")
	if [ "x$hash" = "x" ]; then
		return
	fi
	for i in 0 1 2 3 4 5 6 7 8 9
	do
		lnk="$cdir/HASH/$hash.$i"
		if [ -h "$lnk" ] && [ ! -f "$lnk" ]; then
			rm -f "$lnk"
		fi
		if [ -h "$lnk" ] || [ -f "$lnk" ]; then
			continue
		fi
		echo "creating: $lnk -> ../$base"
		ln -s "../$base" "$lnk"
		return
	done
}

# Removes (asking first) each hash link whose content is the certificate $1.
remove_hash_link() {
	cdir=$(dirname "$1")
	if [ ! -d "$cdir/HASH" ]; then
		return
	fi
	hash=$(cert_hash "$1")
	if [ "x$hash" = "x" ]; then
		return
	fi
	for i in 0 1 2 3 4 5 6 7 8 9
	do
		lnk="$cdir/HASH/$hash.$i"
		if [ -f "$lnk" ] && cmp -s "$lnk" "$1"; then
			ls -l "$lnk"
			rm -i "$lnk"
		fi
	done
}

if [ "x$HASHON" != "x" ]; then
	for d in "$DIR" "$DIR/clients"
	do
		rm -rf "$d/HASH"
		mkdir -p "$d/HASH" || exit 1
		for c in "$d"/*.crt
		do
			if [ -f "$c" ]; then
				add_hash_link "$c"
			fi
		done
	done
	exit 0
fi
if [ "x$HASHOFF" != "x" ]; then
	for d in "$DIR/HASH" "$DIR/clients/HASH"
	do
		if [ -d "$d" ]; then
			for f in "$d"/* "$d"/.??*
			do
				if [ -h "$f" ] || [ -f "$f" ]; then
					echo "deleting: $f"
					rm -f "$f"
				fi
			done
			rmdir "$d"
		fi
	done
	exit 0
fi

self=""
if [ "x$SELF" != "x" ]; then
	self=1
fi
if [ "x$1" = "x-self" ]; then
	self=1
	shift
fi
type="$TYPE"
if [ "x$type" = "x" ]; then
	type="$1"
	shift
fi
name="$NAME"
if [ "x$name" = "x" ]; then
	name="$1"
fi
case "$name" in
	self:*) self=1; name=$(printf '%s' "$name" | sed -e 's/^self://') ;;
esac
request_only=""
case "$name" in
	req:*) request_only=1; name=$(printf '%s' "$name" | sed -e 's/^req://') ;;
esac
name0="$name"

if [ "x$type" = "xserver" ]; then
	case "$name" in
		""|-*) ;;
		*) name="-$name" ;;
	esac
	dest="$DIR/server$name"
elif [ "x$type" = "xclient" ]; then
	if [ "x$name" = "x" ]; then
		name="nobody"
		name0="nobody"
	fi
	dest="$DIR/clients/$name"
else
	echo "genCert: the type must be \"server\" or \"client\": \"$type\""
	exit 1
fi

if [ "x$INFO_ONLY" != "x" ]; then
	echo ""
	echo "VNC Certificate file:"
	echo "	$INFO_ONLY"
	echo ""
	$OPENSSL x509 -text -in "$INFO_ONLY"
	exit $?
fi

# Deletes, asking for each, the files that share the base name $1.
delete_files() {
	for sfx in crt pem key req
	do
		f="$1.$sfx"
		if [ -f "$f" ]; then
			if [ "$sfx" = "crt" ] || [ "$sfx" = "pem" ]; then
				remove_hash_link "$f"
			fi
			rm -i "$f"
		fi
	done
}

if [ "x$DELETE_ONLY" != "x" ]; then
	echo ""
	echo "VNC Certificate file:"
	echo "	$DELETE_ONLY"
	echo ""
	base="$DELETE_ONLY"
	case "$base" in
		*.???) base=$(printf '%s' "$base" | sed -e 's/\....$//') ;;
	esac
	delete_files "$base"
	case "$base" in
		*CA/cacert)
			cakey=$(printf '%s' "$base" | sed -e 's,CA/cacert$,CA/private/cakey,')
			delete_files "$cakey"
			;;
	esac
	exit 0
fi

# Offers to protect the key in $1 with a passphrase. The key is rewritten
# into a private file beside it that replaces it only when openssl
# succeeded, so a failed or abandoned passphrase entry never costs the key.
# $2 says what a failure removes: "new" (the files being made) or "keep".
passphrase_step() {
	echo ""
	echo "Do you want to protect the generated private key with a passphrase?"
	echo "Doing so will significantly decrease the chances someone could steal"
	echo "the key and pretend to be your VNC server or viewer.  The downside is"
	echo "it is inconvenient because you will have to supply the passphrase"
	echo "EVERY time you start the VNC server or viewer that uses the key."
	echo ""
	ans=""
	if [ "x$GENCERT_NOPROMPT" != "x" ]; then
		echo "NOT protecting private key with passphrase."
		ans="n"
	else
		tries=0
		while [ $tries -lt 3 ]
		do
			printf "Protect key with a passphrase?  y/n "
			reply=""
			read reply
			reply=$(printf '%s' "$reply" | tr 'A-Z' 'a-z' | tr -d ' \t')
			if [ "x$reply" = "xy" ] || [ "x$reply" = "xn" ]; then
				ans="$reply"
				break
			fi
			echo "Please reply with \"y\" or \"n\"."
			tries=$((tries + 1))
		done
		if [ "x$ans" = "x" ]; then
			echo "Assuming reply \"n\"."
			ans="n"
		fi
	fi
	if [ "x$ans" = "xy" ]; then
		tmpkey="$1.new.$$"
		rm -f "$tmpkey"
		if (umask 077; $OPENSSL rsa -in "$1" -des3 -out "$tmpkey") && mv -f "$tmpkey" "$1"; then
			:
		else
			rm -f "$tmpkey"
			echo "openssl 'rsa' command failed"
			if [ "x$2" = "xnew" ]; then
				rm -f "$dest.key" "$dest.crt" "$dest.req"
			fi
			exit 1
		fi
	fi
}

if [ "x$ENCRYPT_ONLY" != "x" ]; then
	echo ""
	echo "Key PEM file:"
	echo "	$ENCRYPT_ONLY"
	passphrase_step "$ENCRYPT_ONLY" keep
	exit 0
fi

# Tells what is missing before a certificate can be made.
need_genca() {
	echo ""
	echo "You need first to run:"
	echo ""
	case "$DIR" in
		*/.vnc/certs) echo "	tavelo -sslGenCA" ;;
		*) echo "	tavelo -sslGenCA $DIR" ;;
	esac
	echo ""
	echo "to create the CA cert file and other needed config files and directories."
	echo ""
	echo "Then you can run: tavelo -sslGenCert $type $name0"
	echo ""
	echo "(missing file/dir: $1)"
	echo ""
	exit 1
}

for f in "$DIR/tmp" "$(dirname "$dest")" "$DIR/CA/cacert.pem"
do
	if [ ! -e "$f" ]; then
		need_genca "$f"
	fi
done

echo ""
echo "Creating new tavelo certificate and key for name: $type $name0"
echo ""

cnf="$DIR/tmp/cnf.$$"
trap 'rm -f "$cnf"' 0

rm -f "$dest.key" "$dest.crt" "$dest.req"

if [ "x$self" != "x" ]; then
	template="$DIR/CA/self.cnf.$type"
else
	template="$DIR/CA/ssl.cnf.$type"
fi
if [ ! -f "$template" ]; then
	need_genca "$template"
fi
name_esc=$(printf '%s' "$name0" | sed -e 's/[\/&]/\\&/g')
(umask 077; sed -e "s/%NAME/$name_esc/g" "$template" > "$cnf") || exit 1

days=" -days 730"
case "$REQ_ARGS" in
	*days*) days="" ;;
esac

cd "$DIR" || exit 1

if [ "x$self" != "x" ]; then
	(umask 077; $OPENSSL req -config "$cnf" -nodes -new -newkey rsa:2048 $days $REQ_ARGS \
		-x509 -keyout "$dest.key" -out "$dest.crt")
else
	(umask 077; $OPENSSL req -config "$cnf" -nodes -new -newkey rsa:2048 $days $REQ_ARGS \
		-keyout "$dest.key" -out "$dest.req")
fi
if [ $? != 0 ]; then
	echo "openssl 'req' command failed"
	rm -f "$dest.key" "$dest.crt" "$dest.req"
	exit 1
fi
chmod go-rwx "$dest.key"

passphrase_step "$dest.key" new

if [ "x$self" = "x" ]; then
	if [ "x$request_only" != "x" ]; then
		echo ""
		echo "The certificate request is in:"
		echo ""
		echo "    $dest.req"
		echo ""
		echo "and its private key in:"
		echo ""
		echo "    $dest.key"
		echo ""
		echo "Once a CA has signed the request, put the certificate in"
		echo ""
		echo "    $dest.crt"
		echo ""
		echo "and the key followed by the certificate in"
		echo ""
		echo "    $dest.pem"
		echo ""
		if [ "x$GENCERT_NOPROMPT" = "x" ]; then
			printf '%s' "Press Enter to print the $dest.req cert request to the screen: "
			read ans
		fi
		cat "$dest.req"
		exit 0
	fi
	echo ""
	echo "Now signing the certificate with the CA key: you need to supply the"
	echo "CA key passphrase (the one given to tavelo -sslGenCA)."
	echo ""
	# openssl ca also ends with status 0 when the signing was declined at
	# its question: only a certificate written counts.
	$OPENSSL ca -config "$cnf" -policy policy_anything -notext \
		-in "$dest.req" -out "$dest.crt"
	if [ $? != 0 ] || [ ! -s "$dest.crt" ]; then
		echo ""
		echo "openssl 'ca' command failed"
		echo ""
		echo "    A certificate with the same subject may already be in"
		echo "    $DIR/CA/index.txt: delete that line (or the old"
		echo "    certificate with tavelo -sslDelCert) and try again."
		echo ""
		rm -f "$dest.key" "$dest.crt" "$dest.req"
		exit 1
	fi
fi

if (umask 077; cat "$dest.key" "$dest.crt" > "$dest.pem"); then
	:
else
	rm -f "$dest.pem"
	exit 1
fi
add_hash_link "$dest.crt"
rm -f "$dest.key" "$dest.req"
chmod go-rwx "$dest.pem"

echo ""
if [ "x$type" = "xserver" ]; then
	echo "Your public tavelo server cert is:"
else
	echo "Your public tavelo client cert is:"
fi
echo ""
echo "    $dest.crt"
echo ""
echo "    It may be copied to other machines to authenticate this $type."
echo ""
echo "Your private tavelo $type key (with the certificate) is:"
echo ""
echo "    $dest.pem"
echo ""
echo "    It must be kept secret."
echo ""
if [ "x$GENCERT_NOPROMPT" = "x" ]; then
	printf '%s' "Press Enter to print the $dest.crt certificate to the screen: "
	read ans
fi
echo ""
$OPENSSL x509 -text -in "$dest.crt"
exit 0
