// The privacy policy.
export default function Page() {
  return <div className="p-6" data-page="privacy" />;
}
