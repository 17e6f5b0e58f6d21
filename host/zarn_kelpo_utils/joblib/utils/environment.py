"""The deployment environment of the job library, read from environment variables.

Every operation is asked afresh at each call, so a changed variable takes effect at the next call.
"""

import os

# Values of ZK_DEPLOYMENT that mean the on-premises platform (compared in lower case).
_ON_PREMISES = ("dalvo", "on-premises", "onprem")


def _url(name):
    value = os.environ.get(name, "")
    return value.rstrip("/") if value else value


class Environment:
    """Deployment kind and service endpoints of the running service."""

    @staticmethod
    def is_dalvo():
        """True when the service runs on the on-premises platform (ZK_DEPLOYMENT), False in the cloud."""
        return os.environ.get("ZK_DEPLOYMENT", "cloud").strip().lower() in _ON_PREMISES

    @staticmethod
    def get_cloud_iam_public_keys_url():
        """URL of the cloud identity provider's JSON Web Key Set (ZK_CLOUD_IAM_PUBLIC_KEYS_URL)."""
        return os.environ.get("ZK_CLOUD_IAM_PUBLIC_KEYS_URL", "")

    @staticmethod
    def get_dalvo_iam_public_keys_url():
        """URL of the on-premises platform's PEM public key (ZK_DALVO_IAM_PUBLIC_KEYS_URL)."""
        return os.environ.get("ZK_DALVO_IAM_PUBLIC_KEYS_URL", "")

    @staticmethod
    def get_gateway_url():
        """Base URL of the service gateway without a trailing "/" (ZK_GATEWAY_URL)."""
        return _url("ZK_GATEWAY_URL")
